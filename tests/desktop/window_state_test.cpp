// The window's place between runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/window_state.hpp"

namespace vardel::desktop {
namespace {

// Saves a window's place under its name and reads it back, then overwrites the file with texts
// that hold no usable place and expects each load to give nothing.
TEST(WindowState, RoundTripsAndIgnoresWhatItCannotUse) {
  auto dir = std::filesystem::temp_directory_path() / ("vardel-wstate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // `cfg` is not created here, so the save has to make the directory itself.
  auto file = dir / "cfg" / ".window-state.json";
  EXPECT_FALSE(load_window_place(file, "main"));
  WindowPlace p{40, 60, 1200, 800, true};
  ASSERT_TRUE(save_window_place(file, "main", p));
  EXPECT_EQ(load_window_place(file, "main"), p);
  EXPECT_FALSE(load_window_place(file, "other"));

  // In order: empty, a wrong root type, an entry that is no object, a zero width, a width given as
  // text, and broken JSON.
  const char* bad[] = {"", "[]", "{\"main\":1}", "{\"main\":{\"x\":1,\"y\":1,\"width\":0,\"height\":5}}",
                       "{\"main\":{\"x\":1,\"y\":1,\"width\":\"9\",\"height\":5}}", "{not json"};
  for (auto text : bad) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_FALSE(load_window_place(file, "main")) << text;
  }
  // A broken file is replaced whole by the next save.
  ASSERT_TRUE(save_window_place(file, "main", p));
  EXPECT_EQ(load_window_place(file, "main"), p);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vardel::desktop
