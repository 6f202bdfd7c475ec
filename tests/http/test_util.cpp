/*
 * Gives a response's body as a string: the in-memory one, or one pread of its file part, cut to
 * the bytes actually read and empty when the read fails.
 */
#include "test_util.hpp"

#include <unistd.h>

namespace vardel::test {

std::string body_of(const HttpResponse& r) {
  if (!r.file) return r.body;
  std::string out(r.file->length, '\0');
  auto n =
      pread(r.file->file->fd.get(), out.data(), out.size(), static_cast<off_t>(r.file->offset));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace vardel::test
