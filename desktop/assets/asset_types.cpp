// Media types and the content security policy of the window's responses.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_set.hpp"

namespace vardel::desktop {
namespace {

bool starts_with(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  // The length is tested first because substr throws when `at` lies past the end.
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

using namespace std::string_view_literals;

// Signatures of the binary kinds a build holds or a board might; text is left to the extension.
std::string_view sniff(std::string_view b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, so the two marks are tested apart.
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
  // The sv suffix keeps the zero bytes. As a plain C string this would end at once, and an empty
  // signature matches every input.
  if (starts_with(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with(b, "wOF2"sv)) return "font/woff2";
  if (starts_with(b, "wOFF"sv)) return "font/woff";
  if (starts_with(b, "%PDF-"sv)) return "application/pdf";
  if (starts_with(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts_with(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (starts_with(b, "PK\x03\x04"sv)) return "application/zip";
  // Split in two because a hex escape takes every hex digit after it and would swallow the "a" of
  // "asm".
  if (starts_with(b, "\x00"
                     "asm"sv)) return "application/wasm";
  return {};
}

// Extensions are compared exactly, without the dot and with regard to case. The array size must
// equal the number of rows, or an empty row would match a name ending in ".".
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"bin", "application/octet-stream"},
}};

// Written out in this order. A size larger than the number of rows would add empty directives to
// the header.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPolicy{{
    {"base-uri", "'none'"},
    {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
    {"default-src", "'self'"},
    {"font-src", "'self'"},
    {"form-action", "'none'"},
    {"img-src", "'self' data: blob: http://127.0.0.1:*"},
    {"media-src", "'self' blob: http://127.0.0.1:*"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

}  // namespace

std::string media_type_for(std::string_view request_path, std::string_view bytes) {
  // Bytes win over the name: PNG data under a ".js" key is typed "image/png".
  if (auto sniffed = sniff(bytes); !sniffed.empty()) return std::string(sniffed);
  auto slash = request_path.rfind('/');
  // Only the last path segment is searched for a dot, so "/v1.2/board" has no extension, and
  // "/app.min.js" has "js".
  auto name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot + 1);
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return std::string(type);
    }
  }
  return "text/html";
}

std::string content_security_policy(const std::vector<std::string_view>& script_hashes) {
  std::string out;
  for (const auto& [name, sources] : kPolicy) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
    // Must match the spelling in kPolicy, or the hashes are silently left out. They are appended
    // as given, so each needs its own single quotes, as sha256_source makes them.
    if (name == "script-src") {
      for (auto h : script_hashes) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}

}  // namespace vardel::desktop
