// Small text helpers of the server: Unicode white space, control characters, quoting.
// All pure; invalid UTF-8 is passed through byte by byte.
#pragma once

#include <string>
#include <string_view>

#include "office/fsx.hpp"

namespace vardel::server {

// The host's one trimmer (Unicode White_Space at either end).
using vardel::trim_white_space;

// `text` with every control character (C0, DEL and C1) removed, for text read from files that
// other processes write and that a terminal or a log then shows.
std::string strip_controls(std::string_view text);

// `text` as a double-quoted string with backslash escapes for line feeds, carriage returns,
// tabs, quotes, backslashes and other control characters, so that it shows on one line.
std::string quoted(std::string_view text);

// `text` with every carriage return and line feed replaced by one space.
std::string single_line(std::string_view text);

}  // namespace vardel::server
