/*
 * Picks the process mode from the arguments and turns off the web view's DMA-BUF renderer when an
 * NVIDIA GPU shows. The search goes from three plain path lookups to reading the vendor file of
 * each DRM entry, and the first hit ends it.
 */
#include "entry.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/json.hpp"
#include "server/text.hpp"

namespace vardel {
namespace {

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool vendor_is_nvidia(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return false;
  // The kernel ends the identifier with a newline, so the length test of six characters holds only
  // after trimming.
  std::string_view v = server::trim_white_space(text);
  if (v.size() != 6) return false;
  std::string lower(v);
  // Adding 32 lowers an ASCII capital, so "0x10DE" matches as well.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "0x10de";
}

}  // namespace

Mode choose_mode(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "serve" ? Mode::server : Mode::desktop;
}

bool nvidia_gpu_present(const std::filesystem::path& root) {
  if (path_exists(root / "proc/driver/nvidia/version")) return true;
  if (path_exists(root / "sys/module/nvidia")) return true;
  if (path_exists(root / "sys/module/nvidia_drm")) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(root / "sys/class/drm", ec);
  if (ec) return false;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (vendor_is_nvidia(it->path() / "device/vendor")) return true;
  }
  return false;
}

void nvidia_dmabuf_workaround(const std::filesystem::path& root) {
  // A variable that is set, even to an empty string, is left as it is.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  if (nvidia_gpu_present(root)) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

}  // namespace vardel
