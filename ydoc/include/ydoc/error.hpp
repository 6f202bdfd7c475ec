// Errors of the CRDT core: values, never exceptions.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace ydoc {

enum class ErrorCode {
  EndOfBuffer,      // input ended inside a value
  InvalidVarInt,    // a var-int longer than 10 bytes or wider than 64 bits
  InvalidUtf8,      // a string that is not well-formed UTF-8
  UnexpectedValue,  // a tag, ref number or field outside what the format allows
  NestingTooDeep,   // nested any/JSON values beyond kMaxNesting
  InvalidJson,      // a JSON text inside the update that does not parse
  InvalidStruct,    // a struct that refers to something impossible (bad origin, parent, range)
  InvalidArgument,  // an API call with an out-of-range index or the wrong kind of target
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> make_error(ErrorCode c, std::string msg) {
  return tl::unexpected(Error{c, std::move(msg)});
}

}  // namespace ydoc
