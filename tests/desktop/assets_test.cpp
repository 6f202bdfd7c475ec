// The packed fixture front end: lookup, media types, policy and the pack tool's hashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/asset_set.hpp"
#include "assets/html_scripts.hpp"

namespace vardel::desktop {
namespace {

// Reads in binary so the bytes stay exact for the comparisons and hashes below. A path that cannot
// be opened comes back as an empty string, not as an error.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

const std::filesystem::path kRoot = VARDEL_FIXTURE_WEB;

TEST(Assets, EveryFixtureFileRoundTripsAndIdenticalFilesShareABody) {
  AssetSet set(packed_assets());
  std::size_t files = 0;
  // The walk starts from the files on disk, so a file the pack tool left out fails by name at the
  // lookup.
  for (const auto& e : std::filesystem::recursive_directory_iterator(kRoot)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys are the path below the root with a leading slash and forward slashes, so the file
    // manual/the-board/index.html is looked up as "/manual/the-board/index.html".
    std::string key = "/" + e.path().lexically_relative(kRoot).generic_string();
    auto body = set.get(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, read(e.path())) << key;
  }
  // The loop shows that every file on disk is packed. Equal counts then rule out packed entries
  // that have no file behind them.
  EXPECT_EQ(set.size(), files);
  EXPECT_EQ(set.get("index.html"), set.get("/index.html"));
  EXPECT_FALSE(set.get("/nope.html"));
  // An empty file is present with an empty body, which differs from the absent answer of the line
  // before.
  EXPECT_EQ(set.get("/empty.txt"), std::string());

  const auto& t = packed_assets();
  auto entry = [&](std::string_view k) {
    for (const auto& e : t.entries)
      if (e.key == k) return e;
    return PackedEntry{};
  };
  // Equal offsets show that the shared bytes are stored once, which comparing the bodies could not
  // tell. The next check is the counterpart: different content sits at a different offset.
  EXPECT_EQ(entry("/200.html").offset, entry("/404.html").offset);
  EXPECT_NE(entry("/200.html").offset, entry("/manual/the-board/index.html").offset);
}

TEST(Assets, LookupFallsBackToTheApplicationPage) {
  AssetSet set(packed_assets());
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // A path may name a file, a file without its .html, or a directory holding an index.html.
  // Anything else gets /index.html, even a path that ends in .png or .js, and its type is then
  // that of the page, not of the requested name. Escapes are decoded before the lookup, so "%2D"
  // finds the hyphen.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/manual/the-board", "/manual/the-board/index.html", "text/html"},
      {"/manual/the-board/", "/manual/the-board/index.html", "text/html"},
      {"/manual/the-board/index.html", "/manual/the-board/index.html", "text/html"},
      {"/manual/the%2Dboard", "/manual/the-board/index.html", "text/html"},
      {"/board/k3j4h5g6f7", "/index.html", "text/html"},
      {"/board/missing.png", "/index.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},
      {"/_nuxt/app.js", "/_nuxt/app.js", "text/javascript"},
      {"/_nuxt/app.css", "/_nuxt/app.css", "text/css"},
      {"/_payload.json", "/_payload.json", "application/json"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
      {"/favicon-32x32.png", "/favicon-32x32.png", "image/png"},
      {"/board.webp", "/board.webp", "image/webp"},
      {"/font.woff2", "/font.woff2", "font/woff2"},
      {"/200", "/200.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = set.respond(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->media_type, c.type) << c.path;
    // The policy follows the media type and not the file name, so the manifest, which is typed
    // text/html here, carries one too.
    EXPECT_EQ(r->content_security_policy.has_value(), r->media_type == "text/html") << c.path;
  }
  EXPECT_EQ(set.respond("/200.html")->body, set.respond("/404.html")->body);
}

TEST(Assets, MediaTypesFromSignatureThenExtension) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  // Known leading bytes win over the extension, so PNG bytes in x.txt are image/png, while plain
  // text in x.ico falls back to the extension. A name with no known extension ends as text/html,
  // and a dot in a directory name does not count as one. The icon's bytes need an explicit length
  // because a plain literal would stop at its first NUL.
  const Case cases[] = {
      {"/x.txt", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/x", std::string("%PDF-1.7"), "application/pdf"},
      {"/x.ico", std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {"/x.ico", "text", "image/vnd.microsoft.icon"},
      {"/a.mjs", "x", "text/javascript"},
      {"/a.styl", "x", "text/css"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/a.csv", "a,b", "text/csv"},
      {"/a.rtf", "{\\rtf", "application/rtf"},
      {"/a.bin", "zz", "application/octet-stream"},
      {"/a.mp4", "zz", "video/mp4"},
      {"/a.webp", "zz", "text/html"},
      {"/noextension", "zz", "text/html"},
      {"/dir.d/noextension", "zz", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(Assets, PolicyCarriesThePageAndScriptHashes) {
  AssetSet set(packed_assets());
  auto page = read(kRoot / "index.html");
  // These two texts must match the script elements of index.html byte for byte, spaces included,
  // because the hash covers exactly what stands between the tags.
  auto inline_hash = sha256_source("window.__inlineRan = true");
  auto data_hash = sha256_source("{\"fixture\":1}");
  // External scripts are hashed from the files on disk, so editing them does not call for a new
  // literal here.
  auto app_hash = sha256_source(read(kRoot / "_nuxt/app.js"));
  auto worker_hash = sha256_source(read(kRoot / "_nuxt/worker.js"));

  auto csp = *set.respond("/")->content_security_policy;
  // The whole string is compared, which pins the order too: the hashes of the packed script files
  // come first, then those of the page's own inline scripts.
  EXPECT_EQ(csp,
            "base-uri 'none'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* "
            "ws://127.0.0.1:*; default-src 'self'; font-src 'self'; form-action 'none'; img-src "
            "'self' data: blob: http://127.0.0.1:*; media-src 'self' blob: http://127.0.0.1:*; "
            "object-src 'none'; script-src 'self' " +
                app_hash + " " + worker_hash + " " + inline_hash + " " + data_hash +
                "; style-src 'self' 'unsafe-inline'");
  // A board route is answered by the application page and gets that page's hashes.
  EXPECT_EQ(*set.respond("/board/abc")->content_security_policy, csp);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // The manual page has its own inline script.
  auto manual = *set.respond("/manual/the-board")->content_security_policy;
  // Inline hashes belong to one page: the manual's policy holds its own and, by the next check,
  // not the one from index.html.
  EXPECT_NE(manual.find(sha256_source("window.__boardInline = true")), std::string::npos);
  EXPECT_EQ(manual.find(inline_hash), std::string::npos);
  // Only HTML pages carry page hashes; scripts get the script list alone.
  EXPECT_EQ(set.script_hashes_for("/_nuxt/app.js").size(), 2u);
  // Two packed script files and two inline scripts make four.
  EXPECT_EQ(set.script_hashes_for("/index.html").size(), 4u);
}

TEST(Assets, InlineScriptsAreTheElementsWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Only an attribute named exactly src excludes an element, so data-src does not. A ">" inside a
  // quoted value does not end the tag, and <scripts> is a different element. The text is kept with
  // its line breaks since it is hashed as it stands, and an unclosed script runs to the end of the
  // input.
  const Case cases[] = {
      {"<script>a</script><script src=x.js></script><script type=module>b</script>", {"a", "b"}},
      {"<SCRIPT data-src=\"1\">c</SCRIPT>", {"c"}},
      {"<script src='a.js' >d</script>", {}},
      {"<script title=\"a>b\">e</script>", {"e"}},
      {"<scripts>no</scripts><script>\n f \n</script>", {"\n f \n"}},
      {"<script>unclosed", {"unclosed"}},
      {"<script>a</script >", {"a"}},
      {"no scripts", {}},
  };
  for (const auto& c : cases) {
    auto got = inline_scripts(c.html);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.scripts) << c.html;
  }
  // The digest of the empty text, as every tool writes it.
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Assets, PercentDecodingKeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  // An escape with one digit, or with characters that are not hexadecimal, stays in the text as
  // written instead of being dropped or failing the call.
  EXPECT_EQ(percent_decode("/a%2"), "/a%2");
  EXPECT_EQ(percent_decode("/a%zz"), "/a%zz");
  EXPECT_EQ(percent_decode("%41%42"), "AB");
}

}  // namespace
}  // namespace vardel::desktop
