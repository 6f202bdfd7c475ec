/*
 * Picks the front end's directory by probing install locations in a fixed order, then falling back
 * to a path that is not probed. The overload without arguments reads the executable's path once
 * and derives the resource directory from it. The longer one takes both as values, so its answer
 * depends on them and the file system.
 */
#include "app/web_root.hpp"

#include <system_error>

namespace vardel::desktop {
namespace {

// The entry's metadata can be read, following symbolic links; its kind is not looked at.
bool readable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::optional<std::filesystem::path> resource_dir(const std::optional<std::filesystem::path>& exe) {
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  // `/usr/bin/vardel` gives `/usr/bin/../lib/Vardel`; the `..` stays in the path.
  return exe->parent_path() / ".." / "lib" / "Vardel";
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::filesystem::path find_web_root(const std::optional<std::filesystem::path>& resources,
                                    const std::optional<std::filesystem::path>& exe,
                                    bool development_build) {
  if (resources && readable(*resources / kWebRootName)) return *resources / kWebRootName;
  if (exe && exe->has_parent_path()) {
    auto dir = exe->parent_path();
    if (readable(dir / kWebRootName)) return dir / kWebRootName;
    if (readable(dir.parent_path() / kWebRootName)) return dir.parent_path() / kWebRootName;
    // A development build falls through to the relative path below, even when the executable is
    // known.
    if (!development_build) return dir / kWebRootName;
  }
  if (!development_build) return kWebRootName;
  return "../.output/public";
}

std::filesystem::path find_web_root() {
  auto exe = current_executable();
#ifdef NDEBUG
  constexpr bool development = false;
#else
  constexpr bool development = true;
#endif
  return find_web_root(resource_dir(exe), exe, development);
}

}  // namespace vardel::desktop
