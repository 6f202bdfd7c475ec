// The kind of a stored media file.
//
// Each kind's lower-case word ("images", "videos", "files") is both its directory name under a
// media root and its segment in a media URL, so the word is part of the on-disk format.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vardel {

enum class MediaKind { images, videos, files };

// Every kind, in the order in which the kinds are listed and walked.
inline constexpr std::array<MediaKind, 3> kMediaKinds = {MediaKind::images, MediaKind::videos,
                                                         MediaKind::files};

constexpr std::string_view media_kind_word(MediaKind kind) {
  switch (kind) {
    case MediaKind::images:
      return "images";
    case MediaKind::videos:
      return "videos";
    case MediaKind::files:
      return "files";
  }
  return "files";
}

// The kind whose word is exactly `word` (case-sensitive), or none.
constexpr std::optional<MediaKind> parse_media_kind(std::string_view word) {
  for (MediaKind k : kMediaKinds) {
    if (media_kind_word(k) == word) return k;
  }
  return std::nullopt;
}

}  // namespace vardel
