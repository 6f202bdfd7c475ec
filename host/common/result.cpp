#include "common/result.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vardel {

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return std::string(s);
}

std::string IoError::text() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", os_error_message(code), code);
}

}  // namespace vardel
