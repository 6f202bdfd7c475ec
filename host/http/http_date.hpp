// HTTP dates (RFC 9110 section 5.6.7): written as IMF-fixdate, read in all three forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// "Sun, 06 Nov 1994 08:49:37 GMT" for whole seconds since the Unix epoch (UTC).
std::string format_http_date(std::int64_t unix_seconds);

// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994"); none for anything else, an impossible date included.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace vardel
