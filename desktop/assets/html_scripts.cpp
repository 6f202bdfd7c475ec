/*
 * Picks the inline scripts out of an HTML page and turns bytes into hash sources for a content
 * security policy. The pack tool passes each page through inline_scripts and each result through
 * sha256_source, and it hashes whole script files with the latter. The scanner is a plain forward
 * search, not an HTML parser. Its results are views into the page, so the page's text must outlive
 * them.
 */
#include "assets/html_scripts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>

namespace vardel::desktop {
namespace {

// tolower is undefined for negative values, which a plain char above 0x7f may have; hence the
// cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  // Only the haystack is lowered, so the needle must already be in lower case.
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes of an opening tag (the text between "<script" and ">") name `src`.
bool has_src(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string name;
    for (std::size_t k = start; k < i; ++k) name += lower(attrs[k]);
    // Tested before any value is read, so a bare `src` counts, while `data-src` is a different
    // name.
    if (name == "src") return true;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        // A quoted value is skipped whole, so the text in `title="a src=b"` is not taken for an
        // attribute.
        char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        if (i < attrs.size()) ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
    if (i == start) ++i;
  }
  return false;
}

// The end of an opening tag: the first '>' outside a quoted attribute value.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
    std::size_t after_name = pos + 7;
    // "<scripts" or "<script-x" is another element.
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    std::size_t end = tag_end(html, after_name);
    // An opening tag that never ends stops the scan; scripts found so far are kept.
    if (end == std::string_view::npos) break;
    bool external = has_src(html.substr(after_name, end - after_name));
    std::size_t body = end + 1;
    std::size_t close = find_ci(html, "</script", body);
    std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    if (!external) out.push_back(html.substr(body, body_end - body));
    // Resuming at the closing tag skips any "<script" inside the body, and "</script" itself
    // cannot match because of its slash. In `<script>a</script>` the body starts at 8 and the scan
    // resumes at 9.
    pos = body_end;
  }
  return out;
}

std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // Base64 turns 3 bytes into 4 characters: 32 digest bytes make 4 * 11 = 44, plus one for the
  // zero byte EVP_EncodeBlock writes but does not count in its result.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) +
         "'";
}

}  // namespace vardel::desktop
