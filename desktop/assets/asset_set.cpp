/*
 * Finds entries of the packed table by binary search and unpacks their Brotli streams. A request
 * goes through respond, which tries several keys with find and decompress, types the first body it
 * gets and, for HTML, builds the policy from script_hashes_for. The search relies on the entries
 * being sorted by key, byte by byte, as the pack tool sorts them. The table is only read.
 */
#include "assets/asset_set.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vardel::desktop {

const PackedEntry* AssetSet::find(std::string_view key) const {
  // Declared outside the block because key may view this string until the search ends.
  std::string with_slash;
  if (key.empty() || key.front() != '/') {
    with_slash = "/" + std::string(key);
    key = with_slash;
  }
  auto entries = table_->entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const PackedEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetSet::decompress(const PackedEntry& entry) const {
  if (std::size_t{entry.offset} + entry.length > table_->blob.size()) return std::nullopt;
  const std::uint8_t* in = table_->blob.data() + entry.offset;
  std::size_t available_in = entry.length;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out(std::max<std::size_t>(entry.length, 64), '\0');
  std::size_t produced = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // The buffer doubles when full: a 10-byte stream starts with 64 bytes, then gets 128. next_out
    // is worked out again each round because resize may move the bytes.
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    result = BrotliDecoderDecompressStream(state, &available_in, &in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  // The whole stream was offered at once, so a decoder still asking for input means a stream cut
  // short, which is a failure like any other.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  const PackedEntry* e = find(key);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<std::string_view> AssetSet::script_hashes_for(std::string_view key) const {
  std::vector<std::string_view> out(table_->script_hashes.begin(), table_->script_hashes.end());
  if (const PackedEntry* e = find(key)) {
    // Both cuts are clamped to the list: with 5 page hashes, hash_first 4 and hash_count 3 yield
    // one hash.
    auto page = table_->page_hashes.subspan(std::min<std::size_t>(e->hash_first, table_->page_hashes.size()));
    page = page.first(std::min<std::size_t>(e->hash_count, page.size()));
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

std::vector<std::string_view> AssetSet::keys() const {
  std::vector<std::string_view> out;
  out.reserve(table_->entries.size());
  for (const auto& e : table_->entries) out.push_back(e.key);
  return out;
}

std::optional<AssetResponse> AssetSet::respond(std::string_view request_path) const {
  std::string_view raw = request_path;
  // Dropped before decoding, so a final "%2F" survives as part of the path. A lone "/" becomes
  // empty here and then "/index.html".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  // For "/board/7/" the keys are "/board/7", "/board/7.html", "/board/7/index.html" and
  // "/index.html". A key whose stream does not unpack is passed over like a missing one.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const PackedEntry* e = find(key);
    if (!e) continue;
    auto body = decompress(*e);
    if (!body) continue;
    AssetResponse r;
    r.key = std::string(e->key);
    // Typed by the entry that answers, so a fallback page is always served as the page it is.
    r.media_type = media_type_for(r.key, *body);
    if (r.media_type == "text/html") r.content_security_policy = content_security_policy(script_hashes_for(r.key));
    r.body = std::move(*body);
    return r;
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives "A", while "%4" and "%zz" are copied.
    // Output is not decoded again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace vardel::desktop
