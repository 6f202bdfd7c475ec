/*
 * Builds multipart form bodies as plain strings and checks what the reader makes of them, both
 * when it pulls from a byte source and when the caller feeds it. A read goes in a set order:
 * next_part gives a part's headers, read gives its body until it returns zero, and next_part then
 * moves on until it gives an empty optional. Two helpers drive that loop and return the parts or
 * the first real error. Other tests cut, break or overfill the input and check the kind of error.
 */
#include "media/multipart.hpp"

#include <gtest/gtest.h>

namespace vardel {
namespace {

struct Part {
  std::string headers;  // header lines, each ending in CRLF
  std::string body;
};

// Header lines bring their own CRLF, so the bare one after them makes the blank line that ends the
// headers. The CRLF after a body belongs to the next delimiter, which is why the tests expect
// bodies without it. With boundary "b" and body "1", the text after the headers is CRLF, 1, CRLF,
// --b--, CRLF.
std::string form(const std::string& boundary, const std::vector<Part>& parts, bool close = true) {
  std::string out;
  for (const Part& p : parts)
    out += "--" + boundary + "\r\n" + p.headers + "\r\n" + p.body + "\r\n";
  if (close) out += "--" + boundary + "--\r\n";
  return out;
}

// Nothing is escaped, so a quote or backslash goes in as given. No file leaves the filename
// parameter out, while an empty string writes filename="", and the reader must tell the two apart.
std::string disposition(const std::string& name, std::optional<std::string> file = std::nullopt) {
  std::string h = "Content-Disposition: form-data; name=\"" + name + "\"";
  if (file) h += "; filename=\"" + *file + "\"";
  return h + "\r\n";
}

struct Read {
  PartHeaders headers;
  std::string body;
};

// Every part with its body, or the error that stopped the reader.
Result<std::vector<Read>, MultipartError> read_all(ByteSource& src, const std::string& boundary,
                                                   std::optional<std::uint64_t> limit = {}) {
  MultipartReader reader(src, boundary, limit);
  std::vector<Read> out;
  for (;;) {
    auto part = reader.next_part();
    if (!part) return unexpected(part.error());
    // Success with an empty optional means the closing delimiter was reached, not that something
    // failed.
    if (!*part) return out;
    // The first star opens the Result and the second the optional. The headers are copied before
    // the body is read.
    Read r{**part, {}};
    char buf[5];  // small reads cross every boundary between buffer fills
    for (;;) {
      auto n = reader.read(buf);
      if (!n) return unexpected(n.error());
      // Zero ends this part only; the outer loop then asks for the next one.
      if (*n == 0) break;
      r.body.append(buf, *n);
    }
    out.push_back(std::move(r));
  }
}

// The same for a fed reader, given `body` `step` bytes at a time whenever it asks for more, then
// its end (or, with `fail_at_end`, a failure in place of the end).
Result<std::vector<Read>, MultipartError> read_all_fed(const std::string& body,
                                                       const std::string& boundary,
                                                       std::size_t step, bool fail_at_end = false) {
  // Made from a boundary alone, this reader has no source to pull from, so its bytes come only
  // through the lambda below.
  MultipartReader reader(boundary);
  std::size_t at = 0;
  auto more = [&] {
    // Once the body is used up, the reader must be told how the input finished, or it would go on
    // pending and the loops below would never stop.
    if (at >= body.size()) {
      if (fail_at_end) {
        reader.feed_failure(IoError::from_errno(ECONNRESET));
      } else {
        reader.feed_end();
      }
      return;
    }
    // The last chunk may be shorter than step. It is never empty, because the check above has
    // already returned when no bytes remain.
    const std::size_t n = std::min(step, body.size() - at);
    reader.feed({body.data() + at, n});
    at += n;
  };
  // Pending only means that more bytes are needed, so it is kept apart from the errors that stop
  // the read.
  const auto pending = [](const MultipartError& e) {
    return e.kind == MultipartError::Kind::pending;
  };
  std::vector<Read> out;
  for (;;) {
    auto part = reader.next_part();
    if (!part && pending(part.error())) {
      more();
      continue;
    }
    if (!part) return unexpected(part.error());
    if (!*part) return out;
    Read r{**part, {}};
    char buf[5];
    for (;;) {
      auto n = reader.read(buf);
      if (!n && pending(n.error())) {
        // The retry repeats read, not next_part, which would leave the rest of this part behind.
        // Bytes already in r.body stay, so a body may build up over many feeds.
        more();
        continue;
      }
      if (!n) return unexpected(n.error());
      if (*n == 0) break;
      r.body.append(buf, *n);
    }
    out.push_back(std::move(r));
  }
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The media type and the parameter name match in any letter case, and a quoted value may hold a
  // space and a colon.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; BOUNDARY=x-y"), "x-y");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
  // RFC 2046 allows a boundary at most 70 characters, so 71 is one too many.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')),
            std::nullopt);
}

TEST(Multipart, MediaTypeOfAPart) {
  EXPECT_EQ(normalize_media_type("Image/PNG"), "image/png");
  // The parameter's name is lowered but its value keeps its case, and one space is put after the
  // semicolon.
  EXPECT_EQ(normalize_media_type("text/plain;Charset=UTF-8"), "text/plain; charset=UTF-8");
  EXPECT_EQ(normalize_media_type("  video/mp4  "), "video/mp4");
  EXPECT_EQ(normalize_media_type("nonsense"), std::nullopt);
  EXPECT_EQ(normalize_media_type("image/"), std::nullopt);
  EXPECT_EQ(normalize_media_type("a b/c"), std::nullopt);
}

TEST(Multipart, PartsNamesFilesAndBodiesAtEveryReadSize) {
  // A body holding things that look like delimiters without being one.
  const std::string tricky = "line\r\n--XY not quite\r\n--XYz\r\n-\r\n\r--XYZ";
  // The tricky body fails to be a delimiter in several ways: "--XY " stops one letter short,
  // "--XYz" differs in case, and the final "--XYZ" follows a lone CR instead of CRLF.
  const std::string body =
      "preamble to ignore\r\n" +
      form("XYZ", {{disposition("note"), "hello"},
                   {disposition("file", "C:\\pics\\x.PNG") + "Content-Type: image/png\r\n", tricky},
                   {disposition("empty", ""), ""},
                   {"X-Other: 1\r\n", "no name"}}) +
      "epilogue is ignored";
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(step);
    MemorySource src(body, step);
    auto parts = read_all(src, "XYZ");
    ASSERT_TRUE(parts.has_value()) << parts.error().text();
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[0].headers.name, "note");
    EXPECT_EQ((*parts)[0].headers.file_name, std::nullopt);
    EXPECT_EQ((*parts)[0].body, "hello");
    EXPECT_EQ((*parts)[1].headers.name, "file");
    // Backslashes in a filename are kept as they stand, neither read as escapes nor used to cut
    // off the directories.
    EXPECT_EQ((*parts)[1].headers.file_name, "C:\\pics\\x.PNG");
    EXPECT_EQ((*parts)[1].headers.content_type, "image/png");
    EXPECT_EQ((*parts)[1].body, tricky);
    EXPECT_EQ((*parts)[2].headers.file_name, "");
    EXPECT_EQ((*parts)[2].body, "");
    // A part without a Content-Disposition header is still handed out, just without a name.
    EXPECT_EQ((*parts)[3].headers.name, std::nullopt);
    EXPECT_EQ((*parts)[3].body, "no name");
  }
}

TEST(Multipart, AFedReaderResumesWhereItPendedAndReadsTheSameParts) {
  const std::string tricky = "line\r\n--XY not quite\r\n--XYz\r\n-\r\n\r--XYZ";
  const std::string body =
      "preamble\r\n" +
      form("XYZ", {{disposition("note"), "hello"},
                   {disposition("file", "x.png") + "Content-Type: image/png\r\n", tricky},
                   {disposition("big"), std::string(300'000, 'b')}});
  // Steps of 1 and 3 split the delimiters, 262,144 splits the 300,000-byte part, and the last step
  // feeds the whole body at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{262'144},
                           body.size()}) {
    SCOPED_TRACE(step);
    auto parts = read_all_fed(body, "XYZ", step);
    ASSERT_TRUE(parts.has_value()) << parts.error().text();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].body, "hello");
    EXPECT_EQ((*parts)[1].headers.name, "file");
    EXPECT_EQ((*parts)[1].headers.file_name, "x.png");
    EXPECT_EQ((*parts)[1].headers.content_type, "image/png");
    EXPECT_EQ((*parts)[1].body, tricky);
    EXPECT_EQ((*parts)[2].body, std::string(300'000, 'b'));
  }
  // Cut short, then ended or broken off: a failure, never a quiet end.
  const std::string cut = body.substr(0, body.size() - 10);
  auto ended = read_all_fed(cut, "XYZ", 7);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, MultipartError::Kind::malformed);
  // The bytes are the same as before; only the way they finish turns malformed into source.
  auto broken = read_all_fed(cut, "XYZ", 7, /*fail_at_end=*/true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, MultipartError::Kind::source);
}

TEST(Multipart, FirstDelimiterAtTheVeryStart) {
  // No CRLF comes before this delimiter, so the reader must also accept one at offset zero.
  MemorySource src(form("b", {{disposition("a"), "1"}}));
  auto parts = read_all(src, "b");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].body, "1");
}

TEST(Multipart, SkippingAPartUnread) {
  MemorySource src(
      form("b", {{disposition("skip"), std::string(300'000, 'x')}, {disposition("file"), "y"}}));
  MultipartReader reader(src, "b");
  // The body is left unread, so the next call has to pass over its 300,000 bytes to find the
  // second part.
  ASSERT_EQ((*reader.next_part())->name, "skip");
  auto second = reader.next_part();
  ASSERT_TRUE(second.has_value() && *second);
  EXPECT_EQ((*second)->name, "file");
  EXPECT_EQ(*reader.read_part(10), "y");
  EXPECT_EQ(*reader.next_part(), std::nullopt);
}

TEST(Multipart, TruncatedBodies) {
  const std::string whole = form("b", {{disposition("file", "f.bin"), std::string(1000, 'z')}});
  // Cut anywhere before the closing delimiter's dashes: the reader must fail, never end quietly.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{20}, std::size_t{60},
                          std::size_t{500}, whole.size() - 6}) {
    SCOPED_TRACE(cut);
    // A cut of 0 is empty input, 3 ends right after the first "--b", 20 and 60 fall in the header
    // line, and 500 falls in the body. The last cut keeps one dash of the final seven bytes, --b--
    // and CRLF.
    MemorySource src(whole.substr(0, cut), 64);
    auto parts = read_all(src, "b");
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().kind, MultipartError::Kind::malformed);
  }
  // A body that ends right after the closing dashes is whole.
  MemorySource closed(whole.substr(0, whole.size() - 2));
  EXPECT_TRUE(read_all(closed, "b").has_value());
}

TEST(Multipart, BrokenHeaders) {
  // In turn: a header without a colon, a quoted name that never closes, a header too long for the
  // reader, and a boundary with other text behind it. The missing CRLF at the very end is allowed,
  // so it is not what fails.
  const std::vector<std::string> bodies = {
      "--b\r\nno colon here\r\n\r\nx\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"open\r\n\r\nx\r\n--b--",
      "--b\r\nX: " + std::string(20'000, 'h') + "\r\n\r\nx\r\n--b--",
      "--bjunk\r\n\r\nx\r\n--b--",
  };
  for (const auto& body : bodies) {
    MemorySource src(body);
    auto parts = read_all(src, "b");
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().kind, MultipartError::Kind::malformed);
  }
}

TEST(Multipart, LimitAndSourceFailuresWhileStreaming) {
  const std::string body = form("b", {{disposition("file"), std::string(10'000, 'q')}});
  {
    MemorySource src(body, 100);
    auto parts = read_all(src, "b", 5'000);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().kind, MultipartError::Kind::too_large);
  }
  {
    MemorySource src(body, 100);
    EXPECT_TRUE(read_all(src, "b", body.size()).has_value());  // exactly the limit passes
  }
  {
    MemorySource src(body, 100, 4'000);
    MultipartReader reader(src, "b");
    ASSERT_TRUE(reader.next_part().has_value());
    std::string got;
    char buf[512];
    // The zero is only a starting value; the loop assigns n before testing it.
    Result<std::size_t, MultipartError> n = std::size_t{0};
    while ((n = reader.read(buf)) && *n > 0) got.append(buf, *n);
    // The loop stops on an error or on zero, so this shows that the broken source was not taken
    // for the part's end.
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind, MultipartError::Kind::source);
    // The delimiter and headers use up some of the 4,000 bytes, so fewer than that are left for
    // the body.
    EXPECT_LT(got.size(), 4'000u);
    // The failure sticks.
    EXPECT_FALSE(reader.next_part().has_value());
    // Through the part's byte source it is the I/O error itself.
    EXPECT_EQ(n.error().io, IoError::from_errno(EIO));
  }
}

TEST(Multipart, ReadPartHonoursItsLimit) {
  MemorySource src(form("b", {{disposition("meta"), "0123456789"}}));
  MultipartReader reader(src, "b");
  ASSERT_TRUE(reader.next_part().has_value());
  // The body has ten bytes. One over the limit is an error, not a body cut to nine.
  auto r = reader.read_part(9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MultipartError::Kind::too_large);
}

TEST(Multipart, FileNamesAreMadeValidUtf8) {
  MemorySource src(
      "--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a\xFF.png\"\r\n\r\nx\r\n--b--");
  MultipartReader reader(src, "b");
  auto part = reader.next_part();
  ASSERT_TRUE(part.has_value() && *part);
  // The byte FF can't occur in UTF-8. It is replaced by U+FFFD, which is the three bytes EF BF BD,
  // and the rest of the name is kept.
  EXPECT_EQ((*part)->file_name, "a\xEF\xBF\xBD.png");
}

}  // namespace
}  // namespace vardel
