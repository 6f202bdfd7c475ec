// The office a command line names: at start, and for a later launch handed to this window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vardel::desktop {

// The program (first argument) is skipped; the first of the others that yields a path wins:
// "--office=<path>" (the path may be empty), "--office" followed by any argument (as the last
// argument: no path at all), any other "-..." is skipped, and anything else that names an
// existing directory (links followed, a relative path against this process's working
// directory) yields itself as written. An argument that is not UTF-8 is only tried as a directory.
std::optional<std::string> office_from_args(const std::vector<std::string>& args);

}  // namespace vardel::desktop
