/*
 * Converts between Unix seconds and HTTP date text without the C library's time functions, so
 * neither time zone nor locale plays a part. Writing splits the seconds into days and a time of
 * day, then turns the days into a calendar date. Reading tries three fixed layouts with a small
 * cursor and hands the fields of the first one that fits to a common check, which also requires
 * the weekday to match the date.
 */
#include "http/http_date.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vardel {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end: January and February belong to
  // the year before. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of year 306
  // and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468, so era 4, year of era 369, day 306 of the
// March-based year and month index 10, which is January 1; the last line then raises the year from
// 1969 to 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down; doe then stays
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; assemble checks that first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

// A tiny cursor over the text; every reader fails (returns false) without moving on a mismatch.
struct Cursor {
  std::string_view s;
  bool lit(std::string_view l) {
    if (s.substr(0, l.size()) != l) return false;
    s.remove_prefix(l.size());
    return true;
  }
  // Takes exactly n digits and writes out only when all of them are digits.
  bool digits(std::size_t n, unsigned& out) {
    if (s.size() < n) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The cast is needed because isdigit is undefined for negative char values, which bytes
      // above 127 can be.
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, unsigned& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (lit(names[i])) {
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }
  bool time(unsigned& h, unsigned& mi, unsigned& se) {
    return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se);
  }
};

std::optional<std::int64_t> assemble(std::int64_t y, unsigned mon, unsigned d, unsigned h,
                                     unsigned mi, unsigned se, unsigned weekday) {
  // The order matters: days_in_month is reached only with a valid month.
  if (mon < 1 || mon > 12 || d < 1 || d > days_in_month(y, mon)) return std::nullopt;
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::int64_t days = days_from_civil(y, mon, d);
  // 1970-01-01 was a Thursday (index 4).
  auto wd = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
  if (wd != weekday) return std::nullopt;
  // Second 60, a leap second, is accepted and counted as 59, since Unix time has no place for it.
  // Sun, 06 Nov 1994 08:49:37 is day 9075 plus 31777 seconds, which makes 784111777.
  return days * 86400 + h * 3600 + mi * 60 + std::min(se, 59u);
}

}  // namespace

std::string format_http_date(std::int64_t t) {
  // Rounds down for times before 1970 as well: -1 gives day -1 and second 86399, so Wed, 31 Dec
  // 1969 23:59:59.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The 7 keeps the index from going negative: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
  auto wd = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d, kMonths[m - 1], y,
                     secs / 3600, (secs / 60) % 60, secs % 60);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  unsigned wd = 0, d = 0, mon = 0, y = 0, h = 0, mi = 0, se = 0;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c{text};
    // A text that fits this layout is decided here: if assemble rejects its values, the other
    // layouts are not tried.
    if (c.one_of(kDays, wd) && c.lit(", ") && c.digits(2, d) && c.lit(" ") &&
        c.one_of(kMonths, mon) && c.lit(" ") && c.digits(4, y) && c.lit(" ") && c.time(h, mi, se) &&
        c.lit(" GMT") && c.s.empty()) {
      return assemble(y, mon + 1, d, h, mi, se, wd);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 70 on are 19xx.
    Cursor c{text};
    // A failed attempt may have consumed a prefix ("Sun" of "Sunday"), so each layout starts with
    // a fresh cursor. Fields left over from it do no harm, as a full match sets them all again.
    if (c.one_of(kLongDays, wd) && c.lit(", ") && c.digits(2, d) && c.lit("-") &&
        c.one_of(kMonths, mon) && c.lit("-") && c.digits(2, y) && c.lit(" ") && c.time(h, mi, se) &&
        c.lit(" GMT") && c.s.empty()) {
      return assemble(y < 70 ? 2000 + y : 1900 + y, mon + 1, d, h, mi, se, wd);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994"
    Cursor c{text};
    if (c.one_of(kDays, wd) && c.lit(" ") && c.one_of(kMonths, mon) && c.lit(" ")) {
      // One space is already consumed, so a second one means a padded single-digit day: "Nov  6"
      // against "Nov 16".
      bool day_ok = c.lit(" ") ? c.digits(1, d) : c.digits(2, d);
      if (day_ok && c.lit(" ") && c.time(h, mi, se) && c.lit(" ") && c.digits(4, y) &&
          c.s.empty()) {
        return assemble(y, mon + 1, d, h, mi, se, wd);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vardel
