// What `office info` reports about an office, and the refusal of an office another process
// holds. Blocking; never takes the office lock exclusively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "office/office.hpp"
#include "server/server.hpp"

namespace vardel::server {

struct LockNotOpen {
  bool operator==(const LockNotOpen&) const = default;
};
struct LockOpenUnknown {
  bool operator==(const LockOpenUnknown&) const = default;
};
struct LockOpenBy {
  LockHolder holder;
  bool operator==(const LockOpenBy&) const = default;
};
using LockState = std::variant<LockNotOpen, LockOpenUnknown, LockOpenBy>;

struct OfficeStatus {
  OfficeManifest manifest;
  std::filesystem::path path;  // as resolved, not normalised
  std::uint64_t case_files = 0;
  std::uint64_t archived = 0;
  std::uint64_t size_on_disk = 0;
  LockState lock;
};

// Fails only when the manifest cannot be read (the office_error_exit of the directory).
ServerResult<OfficeStatus> gather_office_status(const std::filesystem::path& dir);
// Seven lines, each ending with a line feed.
std::string format_office_status(const OfficeStatus& status);
// "999 bytes", "1.0 KB", "1.5 MB": decimal units, one digit after the point.
std::string format_size(std::uint64_t bytes);
// "YYYY-MM-DD" in UTC, or "an unknown date" from the year 10000 on.
std::string format_created_date(std::uint64_t ms);

// The holder's record with control characters removed from its texts, since another process
// wrote it and a terminal or a log shows it.
LockHolder sanitized_holder(const LockHolder& holder);
std::optional<LockHolder> sanitized_holder(const std::optional<LockHolder>& holder);
OfficeError sanitized_office_error(OfficeError error);

// The lock message naming the holder and a hint: stop the service for a server, else quit the
// desktop application. Status 2.
ServerError busy_office_refusal(const std::optional<LockHolder>& holder);

}  // namespace vardel::server
