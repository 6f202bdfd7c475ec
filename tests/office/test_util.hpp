// Shared helpers of the office tests: a scratch directory and small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "sys/sys.hpp"
#include "temp_dir.hpp"

namespace vardel::testing {


inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Disarms injected faults when a test ends, however it ends.
struct FaultGuard {
  FaultGuard() = default;
  ~FaultGuard() { sys::clear_faults(); }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
};

inline std::string fixture(const std::string& name) {
  return read_bytes(std::filesystem::path(VARDEL_OFFICE_FIXTURES) / name);
}

}  // namespace vardel::testing
