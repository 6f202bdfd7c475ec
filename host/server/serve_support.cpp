/*
 * Answers the serve loop's questions about the file system: where the web files are, which program
 * is running and what its file looks like now. The executable's path serves twice, as the base for
 * finding installed web files and as the file whose snapshots are compared.
 */
#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "server/serve_loop.hpp"

namespace vardel::server {
namespace {

bool is_dir(const std::filesystem::path& p) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ServerResult<std::filesystem::path> find_server_web_root(
    const std::optional<std::filesystem::path>& web_root,
    const std::optional<std::filesystem::path>& exe) {
  if (web_root) {
    // A path given by the user never falls back to an installed copy.
    if (is_dir(*web_root)) return *web_root;
    return tl::unexpected(
        ServerError{fmt::format("--web-root {} is not a directory.", web_root->string()), 78});
  }
  if (exe && exe->has_parent_path()) {
    const std::filesystem::path dir = exe->parent_path();
    for (const auto& candidate :
         {dir / "../share/vardel-server/web", dir / "../Resources/vardel-web",
          dir / "../lib" / "Vardel" / "vardel-web"}) {
      if (!is_dir(candidate)) continue;
      std::error_code ec;
      auto canonical = std::filesystem::canonical(candidate, ec);
      // If the path cannot be resolved, the directory found is still returned, with its ".."
      // parts.
      return ec ? candidate : canonical;
    }
  }
  return tl::unexpected(ServerError{"No web root found. Pass --web-root.", 78});
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc link, callers get no path.
  if (ec) return std::nullopt;
  return p;
}

std::optional<ProgramFileSnapshot> snapshot_program_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ProgramFileSnapshot{path,
                             static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino),
                             static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                             static_cast<std::int64_t>(st.st_size)};
}

}  // namespace vardel::server
