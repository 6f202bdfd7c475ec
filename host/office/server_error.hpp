// The failure of a command of the headless server: what it prints and the status it ends with.
#pragma once

#include <cstdint>
#include <string>

namespace vardel {

struct ServerError {
  std::string message;
  std::uint8_t exit_status = 1;
  bool operator==(const ServerError&) const = default;
};

}  // namespace vardel
