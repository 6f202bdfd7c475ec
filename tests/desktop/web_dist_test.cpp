// The real front end packed into the program, against the built directory it came from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/asset_set.hpp"

namespace vardel::desktop {
namespace {

// Compares the front end packed into the program with the built directory on disk, in both
// directions and byte for byte. It then checks the media types and the page policy with which the
// packed set answers requests.
const std::filesystem::path kDist = VARDEL_WEB_DIST;

TEST(PackedWeb, EveryBuiltFileRoundTrips) {
  AssetSet set(packed_assets());
  std::size_t files = 0, scripts = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kDist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys start with a slash and use forward slashes: `a/b.js` under kDist is looked up as
    // `/a/b.js`.
    std::string key = "/" + e.path().lexically_relative(kDist).generic_string();
    if (key.ends_with(".js")) ++scripts;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto body = set.get(key);
    ASSERT_TRUE(body) << key;
    ASSERT_EQ(*body, s.str()) << key;
  }
  // The loop shows that each file on disk is packed; equal counts also rule out a packed key with
  // no file behind it.
  EXPECT_EQ(set.size(), files);
  EXPECT_EQ(packed_assets().script_hashes.size(), scripts);
}

TEST(PackedWeb, PagesAndBinaryKindsAreServedAsWhatTheyAre) {
  AssetSet set(packed_assets());
  auto index = set.respond("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->key, "/index.html");
  ASSERT_TRUE(index->content_security_policy);
  // An application route has to carry the same policy as the start page.
  EXPECT_EQ(*set.respond("/board/0123456789")->content_security_policy, *index->content_security_policy);
  EXPECT_EQ(set.respond("/favicon-32x32.png")->media_type, "image/png");
  EXPECT_EQ(set.respond("/favicon.ico")->media_type, "image/vnd.microsoft.icon");
  for (auto key : set.keys()) {
    std::string_view expected = key.ends_with(".woff2") ? "font/woff2"
                                : key.ends_with(".webp") ? "image/webp"
                                : key.ends_with(".pdf")  ? "application/pdf"
                                                         : "";
    // Other kinds are skipped, not failed.
    if (!expected.empty()) {
      EXPECT_EQ(set.respond(key)->media_type, expected) << key;
    }
  }
}

}  // namespace
}  // namespace vardel::desktop
