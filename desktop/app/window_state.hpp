// The main window's size, place and maximised state between runs (`.window-state.json`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vardel::desktop {

struct WindowPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowPlace&) const = default;
};

// The saved place of the window `label`; none when the file is missing, does not parse or holds
// no usable size for it.
std::optional<WindowPlace> load_window_place(const std::filesystem::path& file, const std::string& label);
// Replaces the file atomically with this window's place (other windows' entries are kept).
// Returns false when it cannot be written; the caller has nothing better to do than go on.
bool save_window_place(const std::filesystem::path& file, const std::string& label, const WindowPlace& place);

}  // namespace vardel::desktop
