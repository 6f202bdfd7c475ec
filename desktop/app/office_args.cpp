/*
 * Walks the arguments after the program name once, left to right, and returns at the first one
 * that settles which office is meant.
 */
#include "app/office_args.hpp"

#include <filesystem>
#include <system_error>

#include "common/json.hpp"

namespace vardel::desktop {

std::optional<std::string> office_from_args(const std::vector<std::string>& args) {
  constexpr std::string_view kOption = "--office";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_valid_utf8(arg)) {
      if (arg.size() >= 9 && arg.starts_with("--office=")) return arg.substr(9);
      if (arg == kOption) {
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
      }
      if (arg.starts_with("-")) continue;
    }
    std::error_code ec;
    // With `ec`, a failed lookup reads as false instead of throwing.
    if (!arg.empty() && std::filesystem::is_directory(arg, ec)) return arg;
  }
  return std::nullopt;
}

}  // namespace vardel::desktop
