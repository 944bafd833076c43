/*
 * Parses, builds and prints the extended value types. A Timestamp is kept as a day count from
 * 1970-01-01 (days_), seconds of the day (secs_) and nanoseconds (nanos_). Timestamp::parse picks
 * a list of formats from the marks in the text; read_format fills a TimestampBuilder for each
 * format in turn, and build range-checks the fields and converts them. civil_from_days turns days_
 * back into a calendar date for the accessors and the string writers. UUIDs are read from four
 * text shapes, and uuid_fault explains a failed read. A BigDecimalValue is a sign, a digit text
 * and a scale whose value is digits × 10^-scale.
 */
#include "common/data_type/extend_types.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/util/float_format.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Calendar arithmetic (the inverse of calendar::days_from_civil).

namespace {

using calendar::days_from_civil;
using calendar::days_in_month;

// Used only by the millisecond conversion; a Timestamp's second-of-day always fits below this.
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// The year is signed and unbounded here; month is 1..12 and day 1..31 for any input.
struct CivilDate {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// Maps a day count from 1970-01-01 to a Gregorian date. Trace for z = 0: z becomes 719468, era 4,
// doe 135080, yoe 369, y 1969, doy 306, mp 10, d 1, m 1, and the final year bump gives 1970-01-01.
CivilDate civil_from_days(int64_t z) {
  // Moves day 0 to 0000-03-01, so each computed year runs from March and its leap day comes last.
  z += 719468;
  // Floor division into 400-year eras of 146097 days; subtracting 146096 first makes negative
  // counts round down rather than toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<uint32_t>(z - era * 146097);
  // The small divisions remove the leap days within the era, so yoe stays in 0..399.
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  const uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the next civil year.
  const uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  // The year bump applies to January and February, whose March-based year is one less.
  return {y + (m <= 2), m, d};
}

}  // namespace

// ---------------------------------------------------------------------------
// Timestamp parsing.
//
// Each format is read the way the server's strftime-style reader reads it,
// so that both accept the same texts: before every numeric field blanks are
// skipped; a year is exactly four digits without a sign (a two-digit year
// would silently land in the first century), other numbers take one digit up
// to the field's width; a blank in the format matches any run of blanks,
// none included; other format characters must match exactly; "%.f", "%.3f"
// and "%.6f" read an optional '.' with up to nine significant digits (more
// digits are consumed and ignored); "%z" reads a sign, two hour digits, any
// ':' or blanks, and two minute digits (00..59), and is not applied; "%b"
// and "%p" ignore letter case. Field ranges are checked after the whole text
// has been consumed.

struct TimestampBuilder {
  // Each field stays empty until its directive is read; a later directive of the same field
  // overwrites it.
  std::optional<int64_t> year;
  std::optional<int64_t> month;
  std::optional<int64_t> day;
  std::optional<int64_t> hour;
  std::optional<int64_t> hour12;
  std::optional<bool> pm;
  std::optional<int64_t> minute;
  std::optional<int64_t> second;
  std::optional<int64_t> nanosecond;

  // Says which parts build must require: the date fields, the time fields, or both.
  enum class Want { kDate, kTime, kDateTime };

  std::optional<Timestamp> build(Want want) const;
};

namespace {

// Length of the Unicode blank (White_Space) that starts `s`, or 0.
size_t blank_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // ASCII space and the controls tab through carriage return, each one byte.
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // Two-byte UTF-8 forms of U+0085 and U+00A0 (no-break space).
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Stops at the first character that is not a blank; an empty view stays empty.
void skip_blanks(std::string_view& s) {
  while (size_t n = blank_length(s)) s.remove_prefix(n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits digits. Values are bounded far below int64 overflow.
bool scan_number(std::string_view& s, size_t max_digits, int64_t& out) {
  size_t i = 0;
  int64_t v = 0;
  while (i < s.size() && i < max_digits && is_digit(s[i])) {
    if (v > 1'000'000'000'000) return false;  // beyond any field's range
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  // When no digit is read, `s` is left untouched and `out` is not written.
  if (i == 0) return false;
  s.remove_prefix(i);
  out = v;
  return true;
}

// Exactly four digits: "2024" is read, "224" fails, and "20245" reads 2024 and leaves "5" for the
// next format item.
bool scan_year(std::string_view& s, int64_t& out) {
  skip_blanks(s);
  const size_t before = s.size();
  return scan_number(s, 4, out) && before - s.size() == 4;
}

// One or two digits after any blanks, so "7" and "07" both read 7, and "123" reads 12 and leaves
// "3".
bool scan_field(std::string_view& s, int64_t& out) {
  skip_blanks(s);
  return scan_number(s, 2, out);
}

// After the '.', 1..9 digits scaled to nanoseconds; further digits ignored.
bool scan_fraction(std::string_view& s, int64_t& out) {
  // Digits are read from just past the '.'; ".5" pads to 500000000, and ".1234567891" keeps
  // 123456789 and consumes the tenth digit.
  size_t i = 0;
  int64_t v = 0;
  while (i < s.size() && i < 9 && is_digit(s[i])) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  // Pads a short fraction with zeros so the result is always in nanoseconds.
  for (size_t k = i; k < 9; ++k) v *= 10;
  while (i < s.size() && is_digit(s[i])) ++i;
  s.remove_prefix(i);
  out = v;
  return true;
}

// Accepts "+05:30", "+0530" and "+05 : 30"; the value is checked for shape and then dropped.
bool scan_offset(std::string_view& s) {
  skip_blanks(s);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  s.remove_prefix(1);
  if (s.size() < 2 || !is_digit(s[0]) || !is_digit(s[1])) return false;
  s.remove_prefix(2);
  while (!s.empty()) {
    if (s[0] == ':') {
      s.remove_prefix(1);
    } else if (size_t n = blank_length(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  // The first minute digit must be 0..5, so minutes are 00..59; the hour digits are not
  // range-checked.
  if (s.size() < 2 || s[0] < '0' || s[0] > '5' || !is_digit(s[1])) return false;
  s.remove_prefix(2);
  return true;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the first three bytes, lowered, against the month table; "Sep", "SEP" and "sep" all
// give 9.
bool scan_short_month(std::string_view& s, int64_t& out) {
  static constexpr std::string_view kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3) return false;
  // Only the three letters are taken, so "September" leaves "tember" and the format then fails.
  const char m[3] = {lower_ascii(s[0]), lower_ascii(s[1]), lower_ascii(s[2])};
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(m, 3) == kMonths[i]) {
      out = i + 1;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

// Reads "am" or "pm" in any case; the second letter is checked first, and `pm` is set only on
// success.
bool scan_am_pm(std::string_view& s, bool& pm) {
  if (s.size() < 2 || lower_ascii(s[1]) != 'm') return false;
  const char c = lower_ascii(s[0]);
  if (c != 'a' && c != 'p') return false;
  pm = c == 'p';
  s.remove_prefix(2);
  return true;
}

// Reads `text` by `format`; true when every item matched and nothing is left.
bool read_format(std::string_view format, std::string_view s, TimestampBuilder& b) {
  int64_t v = 0;
  size_t i = 0;
  // `s` is consumed from the front as the format is walked; any failed item returns at once with
  // `b` partly filled.
  while (i < format.size()) {
    const char f = format[i];
    // A format blank matches zero or more blanks in the text, so "1:02:03PM" matches "%I:%M:%S
    // %p".
    if (f == ' ') {
      skip_blanks(s);
      ++i;
      continue;
    }
    // Any other non-'%' format character must appear literally, such as '-', '/', ':' or 'T'.
    if (f != '%') {
      if (s.empty() || s[0] != f) return false;
      s.remove_prefix(1);
      ++i;
      continue;
    }
    // The character after '%' selects the field reader; an unknown directive fails the format.
    const char directive = format[i + 1];
    i += 2;
    switch (directive) {
      case 'Y':
        if (!scan_year(s, v)) return false;
        b.year = v;
        break;
      case 'm':
        if (!scan_field(s, v)) return false;
        b.month = v;
        break;
      case 'd':
      // %e reads like %d: a one- or two-digit day after optional blanks.
      case 'e':
        if (!scan_field(s, v)) return false;
        b.day = v;
        break;
      case 'H':
        if (!scan_field(s, v)) return false;
        b.hour = v;
        break;
      case 'I':
        if (!scan_field(s, v)) return false;
        b.hour12 = v;
        break;
      case 'M':
        if (!scan_field(s, v)) return false;
        b.minute = v;
        break;
      case 'S':
        if (!scan_field(s, v)) return false;
        b.second = v;
        break;
      case 'b':
        if (!scan_short_month(s, v)) return false;
        b.month = v;
        break;
      case 'p': {
        bool pm = false;
        if (!scan_am_pm(s, pm)) return false;
        b.pm = pm;
        break;
      }
      case 'z':
        if (!scan_offset(s)) return false;
        break;
      // Skips the format past the 'f' of "%.f", "%.3f" or "%.6f", so all three accept the same
      // fraction lengths.
      case '.':
        // "%.f", "%.3f" and "%.6f" read alike.
        while (i < format.size() && format[i] != 'f') ++i;
        ++i;
        // The fraction is optional: text without a '.' leaves nanosecond empty, and build then
        // uses 0.
        if (!s.empty() && s[0] == '.') {
          s.remove_prefix(1);
          if (!scan_fraction(s, v)) return false;
          b.nanosecond = v;
        }
        break;
      default:
        return false;
    }
  }
  // Text left over after the last format item makes the whole format fail.
  return s.empty();
}

}  // namespace

// Checks ranges only after reading, so a format that read its text can still be refused here, and
// parse then tries the next format.
std::optional<Timestamp> TimestampBuilder::build(Want want) const {
  int64_t days = 0;
  if (want != Want::kTime) {
    if (!year || !month || !day) return std::nullopt;
    // The month must be 1..12 and the day at least 1 before days_in_month is asked for the upper
    // bound, which covers February 29 in leap years.
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    if (*day > days_in_month(*year, static_cast<uint32_t>(*month))) return std::nullopt;
    // A year is four digits (scan_year), so 0 to 9999.
    days = days_from_civil(static_cast<uint32_t>(*year), static_cast<uint32_t>(*month), static_cast<uint32_t>(*day));
  }
  uint32_t secs = 0;
  uint32_t nanos = 0;
  if (want != Want::kDate) {
    int64_t h = 0;
    if (hour) {
      if (*hour > 23) return std::nullopt;
      h = *hour;
    } else if (hour12 && pm) {
      if (*hour12 < 1 || *hour12 > 12) return std::nullopt;
      // 12 AM gives 0, 12 PM gives 12 and 1 PM gives 13.
      h = *hour12 % 12 + (*pm ? 12 : 0);
    } else {
      return std::nullopt;
    }
    // The minute is required, but the second defaults to 0, which lets "%H:%M" succeed.
    if (!minute || *minute > 59) return std::nullopt;
    int64_t s = second.value_or(0);
    if (s > 60) return std::nullopt;
    // Example 23:59:60.5: s becomes 59 and nanos 1500000000; this fits in uint32_t, and
    // append_time shows it again as second 60.
    if (s == 60) {
      // A leap second is kept inside second 59.
      s = 59;
      nanos = kNanosPerSecond;
    }
    nanos += static_cast<uint32_t>(nanosecond.value_or(0));
    secs = static_cast<uint32_t>(h * 3600 + *minute * 60 + s);
  }
  // A date-only result has 0 seconds and 0 nanoseconds; a time-only result is on day 0.
  return Timestamp(days, secs, nanos);
}

// Only when parse_common_shape yields nothing are the format lists tried, first match wins.
Result<Timestamp> Timestamp::parse(std::string_view text) {
  if (std::optional<Timestamp> t = parse_common_shape(text)) return *t;
  static constexpr std::string_view kDateTimeFormats[] = {
      "%Y-%m-%d %H:%M:%S",
      "%Y/%m/%d %H:%M:%S",
      "%Y-%m-%d %H:%M:%S%.f",
      "%Y-%m-%dT%H:%M:%S%.f%z",
  };
  static constexpr std::string_view kTimeFormats[] = {
      "%H:%M:%S", "%H:%M:%S%.3f", "%H:%M:%S%.6f", "%I:%M:%S%.3f %p", "%I:%M:%S%.6f %p", "%I:%M:%S %p", "%H:%M",
  };
  static constexpr std::string_view kDateFormats[] = {"%Y-%m-%d", "%Y/%m/%d", "%Y%m%d", "%e-%b-%Y"};

  // A colon plus '-' or '/' picks the date-time list; a colon alone picks the time list; anything
  // else picks the date list, including "5-Jan-2024" and "20240105".
  const bool has_colon = text.find(':') != std::string_view::npos;
  const bool has_date_mark = text.find_first_of("-/") != std::string_view::npos;
  // Each format gets a fresh builder, so fields read by a failed format never leak into the next
  // one.
  auto try_list = [&](auto& formats, TimestampBuilder::Want want) -> std::optional<Timestamp> {
    for (std::string_view format : formats) {
      TimestampBuilder b;
      if (!read_format(format, text, b)) continue;
      if (std::optional<Timestamp> t = b.build(want)) return t;
    }
    return std::nullopt;
  };
  std::optional<Timestamp> t;
  if (has_colon && has_date_mark) {
    t = try_list(kDateTimeFormats, TimestampBuilder::Want::kDateTime);
  } else if (has_colon) {
    t = try_list(kTimeFormats, TimestampBuilder::Want::kTime);
  } else {
    t = try_list(kDateFormats, TimestampBuilder::Want::kDate);
  }
  // The error carries the whole input text.
  if (!t) return Err(ErrorCode::InvalidTimestamp(std::string(text)));
  return *t;
}

// The limits are 0000-01-01 00:00:00.000 and 3000-12-31 23:59:59.999 in milliseconds from
// 1970-01-01.
Result<Timestamp> Timestamp::from_milli_seconds(int64_t ms) {
  constexpr int64_t kMinMs = -62167219200000;  // 0000-01-01 00:00:00.000
  constexpr int64_t kMaxMs = 32535215999999;   // 3000-12-31 23:59:59.999
  if (ms < kMinMs || ms > kMaxMs) {
    return Err(ErrorCode::InvalidTimestamp(
        fmt::format("invalid timestamp '{}', Timestamp only ranges from 0000-01-01 00:00:00.000 to "
                    "3000-12-31 23:59:59.999",
                    ms)));
  }
  // Floor division: -1 ms is 1969-12-31 23:59:59.999.
  int64_t secs = ms / 1000;
  // C++ division truncates toward zero, so both splits below correct a negative remainder to get
  // floor division.
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  // Example ms = -1: secs becomes -1, then days 0 and sod -1 are corrected to days -1 and sod
  // 86399.
  int64_t days = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    days -= 1;
  }
  return Timestamp(days, static_cast<uint32_t>(sod), static_cast<uint32_t>(rest) * 1'000'000);
}

// Each accessor recomputes the civil date from days_.
int32_t Timestamp::year() const { return static_cast<int32_t>(civil_from_days(days_).year); }
uint32_t Timestamp::month() const { return civil_from_days(days_).month; }
uint32_t Timestamp::day() const { return civil_from_days(days_).day; }

namespace {

using Out = std::back_insert_iterator<std::string>;

// Writes "YYYY-MM-DD"; outside 0..9999 the year gets a sign and at least four digits, so year -1
// prints "-0001" and year 10000 prints "+10000".
void append_date(std::string& out, int64_t days) {
  const CivilDate d = civil_from_days(days);
  // Years outside 0..9999 carry their sign, as the formatter always wrote them.
  if (d.year >= 0 && d.year <= 9999) {
    fmt::format_to(Out(out), "{:04}-{:02}-{:02}", d.year, d.month, d.day);
  } else {
    fmt::format_to(Out(out), "{:+05}-{:02}-{:02}", d.year, d.month, d.day);
  }
}

// Writes "HH:MM:SS" from seconds of the day; an extra 1000000000 in nanos, the leap-second mark
// from build, raises the second by one, so 23:59:59 becomes 23:59:60.
void append_time(std::string& out, uint32_t secs, uint32_t nanos) {
  // Within a leap second the second shows as 60.
  const uint32_t second = secs % 60 + (nanos >= kNanosPerSecond ? 1 : 0);
  fmt::format_to(Out(out), "{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, second);
}

void append_millis(std::string& out, uint32_t nanos) {
  // The modulo drops the leap-second mark, and the division truncates to milliseconds: 1500000000
  // gives ".500".
  fmt::format_to(Out(out), ".{:03}", nanos % kNanosPerSecond / 1'000'000);
}

}  // namespace

// "YYYY-MM-DD HH:MM:SS.mmm"; digits below a millisecond are not shown.
std::string Timestamp::to_timestamp_string() const {
  std::string out;
  append_date(out, days_);
  out += ' ';
  append_time(out, secs_, nanos_);
  append_millis(out, nanos_);
  return out;
}

std::string Timestamp::to_date_string() const {
  std::string out;
  append_date(out, days_);
  return out;
}

// No fractional part is written here.
std::string Timestamp::to_time_string() const {
  std::string out;
  append_time(out, secs_, nanos_);
  return out;
}

// The offset is always written as "+0000"; no zone is kept.
std::string Timestamp::to_datetime_string() const {
  std::string out;
  append_date(out, days_);
  out += 'T';
  append_time(out, secs_, nanos_);
  append_millis(out, nanos_);
  out += "+0000";
  return out;
}

// ---------------------------------------------------------------------------
// UuidValue

namespace {

// Retries getrandom until the buffer is full, and retries when interrupted. On any other failure
// or a zero return, the whole buffer is read again from /dev/urandom. `fault` is set only when
// that read fails too.
bool fill_random(uint8_t* buf, size_t len, std::string& fault) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = getrandom(buf + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // EINTR means a signal cut the call short, so it is retried; other errors fall through to the
    // device.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == len) return true;
  // Kernels without getrandom still have the device.
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) {
    fault = std::strerror(errno);
    return false;
  }
  const size_t got = std::fread(buf, 1, len, f);
  std::fclose(f);
  if (got != len) {
    fault = "short read from /dev/urandom";
    return false;
  }
  return true;
}

// Accepts hex digits of either case; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(char c) { return hex_value(c) >= 0; }

// 32 hex digits into 16 bytes.
bool decode_hex32(std::string_view hex, UuidValue& out) {
  // On a bad digit the loop returns early, and `out` keeps the bytes already decoded.
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit of each pair is the high nibble: "a5" gives 0xA5.
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The 8-4-4-4-12 groups, which total 32 hex digits; with the four hyphens the text is 36
// characters.
constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

bool decode_hyphenated(std::string_view s, UuidValue& out) {
  // Hyphens must sit at 8, 13, 18 and 23; a hyphen anywhere else reaches decode_hex32 and fails
  // there.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex += s[i];
  }
  return decode_hex32(hex, out);
}

// Why `text` is no UUID, in the words of the UUID reader.
std::string uuid_fault(std::string_view text) {
  // Strips a "urn:uuid:" prefix or enclosing braces; `offset` keeps reported positions relative to
  // the full text.
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view body = text;
  size_t offset = 0;
  if (body.substr(0, kUrn.size()) == kUrn) {
    body.remove_prefix(kUrn.size());
    offset = kUrn.size();
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  // Reports the first character that is neither hex nor '-', with a 1-based position:
  // "urn:uuid:g..." reports `g` at 10.
  for (size_t i = 0; i < body.size(); ++i) {
    if (is_hex(body[i]) || body[i] == '-') continue;
    size_t n = text::utf8_sequence_length(body, i);
    if (n == 0) n = 1;
    std::string shown(body.substr(i, n));
    // A byte that does not start a valid UTF-8 sequence is shown as \xNN instead of raw.
    if (n == 1 && static_cast<unsigned char>(shown[0]) >= 0x80) shown = fmt::format("\\x{:02X}", +static_cast<unsigned char>(shown[0]));
    return fmt::format(
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
        shown, offset + i + 1);
  }
  // Without hyphens the text is judged as the 32-digit simple form.
  if (body.find('-') == std::string_view::npos) {
    if (body.size() != 32) return fmt::format("invalid length: expected length 32 for simple format, found {}", body.size());
    return "failed to parse a UUID";
  }
  // Groups are hyphens plus one, so the 36-character form has 5.
  size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5) return fmt::format("invalid group count: expected 5, found {}", groups);
  size_t group = 0;
  size_t len = 0;
  // Walks one step past the end so the last group is closed too; group numbers in the message
  // start at 0.
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (len != kGroupLengths[group]) {
        return fmt::format("invalid group length in group {}: expected {}, found {}", group, kGroupLengths[group], len);
      }
      ++group;
      len = 0;
    } else {
      ++len;
    }
  }
  // Returned when no more specific fault is found.
  return "failed to parse a UUID";
}

}  // namespace

// Aborts the process when no random bytes can be had rather than return a weak UUID.
UuidValue UuidValue::create() {
  UuidValue u;
  std::string fault;
  if (!fill_random(u.bytes.data(), u.bytes.size(), fault)) {
    stop_process("could not read the operating system's random source: " + fault);
  }
  // Sets the version-4 nibble in byte 6 and the RFC 4122 variant bits (binary 10) in byte 8; the
  // other 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

// The shape is chosen by length alone: 32 plain hex, 36 hyphenated, 38 in braces, or 45 with
// "urn:uuid:". Hex of either case is accepted.
Result<UuidValue> UuidValue::parse_str(std::string_view text) {
  UuidValue u;
  bool ok = false;
  if (text.size() == 32) {
    ok = decode_hex32(text, u);
  } else if (text.size() == 36) {
    ok = decode_hyphenated(text, u);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = decode_hyphenated(text.substr(1, 36), u);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    ok = decode_hyphenated(text.substr(9), u);
  }
  if (ok) return u;
  // The message quotes both the input and uuid_fault's explanation.
  std::string message = "parsing ";
  text::append_quoted(message, text);
  message += " as UUID fails, internal error: ";
  text::append_quoted(message, uuid_fault(text));
  return Err(ErrorCode::InvalidExpression(std::move(message)));
}

// Writes lowercase hex with a hyphen before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 shape.
void UuidValue::append_to_string(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
}

std::string UuidValue::to_string() const {
  std::string out;
  out.reserve(36);
  append_to_string(out);
  return out;
}

void UuidValue::append_debug(std::string& out) const {
  out += "UuidValue(";
  append_to_string(out);
  out += ')';
}

std::string UuidValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// ---------------------------------------------------------------------------
// BigDecimalValue

namespace {

// Strips leading zeros; an all-zero text becomes "0".
void strip_leading_zeros(std::string& digits) {
  // Used by parse after the fraction digits are counted, so "0.05" keeps scale 2 with digits "5".
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits = "0";
  } else if (first > 0) {
    digits.erase(0, first);
  }
}

// Adds one to a digit text ("999" -> "1000").
void increment_digits(std::string& digits) {
  // Carries from the right; an all-nines text grows by one digit.
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

// Example "-12.50e1": digits "1250", two fraction digits, exponent 1, so scale 1 and the value is
// -125.0.
Result<BigDecimalValue> BigDecimalValue::parse(std::string_view text) {
  if (text.empty()) return Err(ErrorCode::InvalidValue("Failed to parse empty string"));
  const ErrorCode invalid = ErrorCode::InvalidValue("invalid digit found in string");
  size_t i = 0;
  bool negative = false;
  // A lone sign, ".", or an empty mantissa has no digits and fails below.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  std::string digits;
  digits.reserve(text.size());
  int64_t fraction_digits = 0;
  bool seen_point = false;
  // A second '.' ends the mantissa, and the exponent check below then refuses it.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      digits += c;
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return Err(invalid);
  int64_t exponent = 0;
  if (i < text.size()) {
    // After the mantissa only an exponent may follow: "1e", "1e+" and "1x" are refused.
    if (text[i] != 'e' && text[i] != 'E') return Err(invalid);
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return Err(invalid);
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return Err(invalid);
      // Saturate: anything this large is refused below anyway.
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  strip_leading_zeros(digits);
  const int64_t scale = fraction_digits - exponent;
  // The count of digits left of the point may be negative: "0.05" gives 1 - 2 = -1.
  const int64_t integer_digits = static_cast<int64_t>(digits.size()) - scale;
  if (scale > kMaxPlainDigits || integer_digits > kMaxPlainDigits) {
    return Err(ErrorCode::InvalidValue(
        fmt::format("the number would need more than {} digits before or after the point", kMaxPlainDigits)));
  }
  // A zero never carries a minus sign.
  if (digits == "0") negative = false;
  return BigDecimalValue(negative, std::move(digits), scale);
}

BigDecimalValue BigDecimalValue::from_int64(int64_t v) {
  const bool negative = v < 0;
  // Negate on the unsigned word so that INT64_MIN is safe.
  const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return BigDecimalValue(negative, std::to_string(magnitude), 0);
}

BigDecimalValue BigDecimalValue::from_uint64(uint64_t v) { return BigDecimalValue(false, std::to_string(v), 0); }

// Rounds and pads the digit text to exactly `prec` significant digits while keeping the value,
// then rescales to `scale` by appending zeros or truncating. The first step rounds half-up on the
// first dropped digit; the second step does not round.
void BigDecimalValue::set_prec_and_scale(uint8_t prec, uint8_t scale) {
  const auto target_scale = static_cast<int64_t>(scale);
  if (is_zero()) {
    scale_ = target_scale;
    return;
  }
  const size_t n = digits_.size();
  // Example 123.456 (digits "123456", scale 3) with prec 4: digit '5' rounds "1234" up to "1235",
  // and the scale becomes 1, so the value is 123.5.
  if (n > prec) {
    const bool round_up = digits_[prec] >= '5';
    digits_.resize(prec);
    if (round_up) {
      // A carry can add a digit: "99996" at scale 2 with prec 4 becomes "10000" at scale 1, which
      // is 1000.0.
      increment_digits(digits_);
    } else if (digits_.empty()) {
      digits_ = "0";
    }
    scale_ -= static_cast<int64_t>(n - prec);
  } else if (n < prec) {
    digits_.append(prec - n, '0');
    scale_ += static_cast<int64_t>(prec - n);
  }
  // Rounding can reach zero; zero then takes the target scale and loses its sign.
  if (is_zero()) {
    negative_ = false;
    scale_ = target_scale;
    return;
  }
  // Continuing the example with target scale 2: one zero is appended, giving "12350", which is
  // 123.50.
  if (target_scale > scale_) {
    digits_.append(static_cast<size_t>(target_scale - scale_), '0');
  } else if (target_scale < scale_) {
    const int64_t drop = scale_ - target_scale;
    // When every digit falls below the target scale, the value becomes an unsigned zero.
    if (drop >= static_cast<int64_t>(digits_.size())) {
      digits_ = "0";
      negative_ = false;
    } else {
      digits_.resize(digits_.size() - static_cast<size_t>(drop));
    }
  }
  scale_ = target_scale;
}

void BigDecimalValue::append_to_string(std::string& out) const {
  if (negative_) out += '-';
  // A scale of 0 or less means trailing zeros: "12" at scale -2 prints "1200"; zero prints just
  // "0".
  if (scale_ <= 0) {
    out += digits_;
    if (!is_zero()) out.append(static_cast<size_t>(-scale_), '0');
    return;
  }
  const auto scale = static_cast<size_t>(scale_);
  if (digits_.size() > scale) {
    out.append(digits_, 0, digits_.size() - scale);
    out += '.';
    out.append(digits_, digits_.size() - scale, scale);
  } else {
    out += "0.";
    out.append(scale - digits_.size(), '0');
    out += digits_;
  }
}

std::string BigDecimalValue::to_string() const {
  std::string out;
  append_to_string(out);
  return out;
}

void BigDecimalValue::append_debug(std::string& out) const {
  out += "BigDecimalValue(BigDecimal(\"";
  append_to_string(out);
  out += "\"))";
}

std::string BigDecimalValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// Equal values with different scales compare equal; the sign is checked first, since zero is
// always stored unsigned.
bool operator==(const BigDecimalValue& a, const BigDecimalValue& b) {
  if (a.negative_ != b.negative_) return false;
  if (a.is_zero() || b.is_zero()) return a.is_zero() && b.is_zero();
  // Compare with trailing zeros moved into the scale.
  auto significant = [](const BigDecimalValue& d, int64_t& scale) {
    std::string_view s = d.digits_;
    scale = d.scale_;
    while (s.size() > 1 && s.back() == '0') {
      s.remove_suffix(1);
      --scale;
    }
    return s;
  };
  int64_t sa = 0;
  int64_t sb = 0;
  const std::string_view da = significant(a, sa);
  const std::string_view db = significant(b, sb);
  return sa == sb && da == db;
}

// ---------------------------------------------------------------------------
// Blobs and arrays

void BlobValue::append_debug(std::string& out) const {
  // An inline blob lists its bytes; a locator shows only its guid.
  if (is_inline()) {
    out += "Inline(InlineBlobValue(";
    text::append_byte_list(out, as_inline().bytes);
    out += "))";
  } else {
    fmt::format_to(Out(out), "Locator(BlobLocator {{ guid: {} }})", as_locator().guid);
  }
}

std::string BlobValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

template <class T>
void ArrayValue<T>::append_debug(std::string& out) const {
  out += "ArrayValue { vals: [";
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) out += ", ";
    // Floats go through text::append_f32_debug; other element types use fmt's default form.
    if constexpr (std::is_same_v<T, float>) {
      text::append_f32_debug(out, vals[i]);
    } else {
      fmt::format_to(Out(out), "{}", vals[i]);
    }
  }
  out += "] }";
}

template <class T>
std::string ArrayValue<T>::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// The only element types whose ArrayValue debug members are compiled here.
template struct ArrayValue<float>;
template struct ArrayValue<int32_t>;
template struct ArrayValue<int64_t>;

void StringArrayValue::append_debug(std::string& out) const {
  out += "StringArrayValue([";
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) out += ", ";
    // Each string is written quoted by text::append_quoted.
    text::append_quoted(out, vals[i]);
  }
  out += "])";
}

std::string StringArrayValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace velmora
