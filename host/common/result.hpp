// Result types shared by every host module.
//
// Failures are values: a function that can fail returns `Result<T>` (or `Result<T, E>` with
// an error type of its own) and never lets an exception cross its module's boundary.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vardel {

// A failure of an operating-system call, or one the program words itself (`code` 0).
// `text()` is what a person reads: the system's message for the error number, a blank and
// "(os error N)"; or the program's own message.
struct IoError {
  int code = 0;
  std::string message;  // only for code == 0

  static IoError from_errno(int e) { return IoError{e, {}}; }
  static IoError last() { return from_errno(errno); }
  static IoError other(std::string msg) { return IoError{0, std::move(msg)}; }

  std::string text() const;
  bool is_not_found() const { return code == ENOENT; }
  bool is_permission_denied() const { return code == EACCES || code == EPERM; }
  bool operator==(const IoError&) const = default;
};

// The system's message for an error number, without the "(os error N)" suffix.
std::string os_error_message(int code);

template <class T, class E = IoError>
using Result = tl::expected<T, E>;

using tl::unexpected;

inline tl::unexpected<IoError> last_os_error() { return tl::unexpected(IoError::last()); }

}  // namespace vardel
