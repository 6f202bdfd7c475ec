/*
 * Keeps window places in one JSON object keyed by label. Loading and saving both begin with
 * read_json, which turns a missing or unparsable file into an empty object, so a first run and a
 * damaged file look the same. Saving swaps one entry, writes the whole object to a temporary file
 * and renames that over the old one.
 */
#include "app/window_state.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vardel::desktop {
namespace {

nlohmann::ordered_json read_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::ordered_json::object();
  std::ostringstream s;
  s << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(s.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::ordered_json::object();
}

}  // namespace

std::optional<WindowPlace> load_window_place(const std::filesystem::path& file, const std::string& label) {
  auto all = read_json(file);
  auto it = all.find(label);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const auto& w = *it;
  auto number = [&](const char* key) -> std::optional<int> {
    auto v = w.find(key);
    if (v == w.end() || !v->is_number_integer()) return std::nullopt;
    auto n = v->get<long long>();
    // Checked as long long before the cast to int: 100000 passes, 100001 makes the whole place
    // unusable.
    if (n < -100000 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
  };
  auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
  // The position may be zero or negative, the size may not.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  auto m = w.find("maximized");
  return WindowPlace{*x, *y, *width, *height, m != w.end() && m->is_boolean() && m->get<bool>()};
}

bool save_window_place(const std::filesystem::path& file, const std::string& label, const WindowPlace& place) {
  auto all = read_json(file);
  all[label] = {{"width", place.width}, {"height", place.height}, {"x", place.x}, {"y", place.y},
                {"maximized", place.maximized}};
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  auto tmp = file;
  // The temporary lies beside the target because rename cannot cross file systems; the process id
  // keeps two running programs from writing the same one.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << all.dump(2) << "\n";
    // A failed open ends here too, since the stream still carries that failure.
    if (!out.flush()) {
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

}  // namespace vardel::desktop
