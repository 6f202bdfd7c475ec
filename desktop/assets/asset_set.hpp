// The packed front end as the window reads it: lookup of a request path, media types and the
// content security policy of each page.
//
// An AssetSet is a view of constant packed data; it is cheap to copy and every member may be
// called from any thread at once. Lookups decompress anew on every call and never fail loudly:
// a stream that does not decompress counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/packed.hpp"

namespace vardel::desktop {

// One answer of the window's own URL scheme.
struct AssetResponse {
  std::string key;         // the entry that answered ("/index.html" for a board route)
  std::string body;        // the file's bytes as built
  std::string media_type;  // "text/html", "image/webp", ...
  std::optional<std::string> content_security_policy;  // HTML pages only
};

class AssetSet {
 public:
  explicit AssetSet(const PackedTable& table) : table_(&table) {}

  // The decompressed bytes of the entry `key` (a leading "/" is added when missing).
  std::optional<std::string> get(std::string_view key) const;
  // Every script file's hash and, for an HTML page, its inline scripts' hashes.
  std::vector<std::string_view> script_hashes_for(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  std::size_t size() const { return table_->entries.size(); }

  // Answers a request path of the window's scheme: one trailing "/" dropped, percent-decoded,
  // then the path, the path + ".html", the path + "/index.html", and finally "/index.html".
  // None only when even "/index.html" is missing from the set.
  std::optional<AssetResponse> respond(std::string_view request_path) const;

 private:
  const PackedEntry* find(std::string_view key) const;
  std::optional<std::string> decompress(const PackedEntry& entry) const;

  const PackedTable* table_;
};

// The media type of a response: from a known signature in the bytes, else from the extension of
// the requested path (anything unknown, and a path without ".", gives "text/html").
std::string media_type_for(std::string_view request_path, std::string_view bytes);

// The window's policy header with these hash sources added to `script-src` after 'self'.
std::string content_security_policy(const std::vector<std::string_view>& script_hashes);

// Percent-decoding of a URL path; a malformed escape stays as written.
std::string percent_decode(std::string_view text);

}  // namespace vardel::desktop
