// Text helpers that need nothing but the standard library.
#pragma once

#include <string_view>

namespace vardel {

// `s` without its leading and trailing spaces and tabs: the optional white space of HTTP header
// values and of the log filter's directives. (Unicode white space: `trim_white_space`.)
constexpr std::string_view trim_spaces_and_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace vardel
