#include "tools/zarn_direct_load/sst_builder/csv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error/error_into.h"
#include "common/util/text.h"

namespace velmora::zarn_direct_load {

namespace {

// Byte classes of the scanning loops; 0 is an ordinary byte that joins the
// current field.
enum UnquotedClass : uint8_t { kUqOrdinary = 0, kUqDelimiter, kUqCr, kUqLf };
enum QuotedClass : uint8_t { kQOrdinary = 0, kQQuote, kQEscape, kQCr, kQLf };

// Index of the first byte of `text` that does not start a valid UTF-8
// sequence, or npos when the whole text is valid. Runs of ASCII are skipped
// eight bytes at a time, since nearly all input is ASCII.
size_t first_invalid_utf8(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = text::utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Eight bytes of `p` as a word whose least significant byte is p[0].
uint64_t load_word_le(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr uint64_t broadcast(uint8_t b) { return kLowBits * b; }

// Finds the next byte of a non-zero class. `patterns` are those bytes, each
// repeated over a word. With SSE2 sixteen bytes are compared at once; the
// last few bytes of the buffer, and every byte on other targets, go through
// the class table. Made once per scanning loop, so that the comparison
// vectors stay in registers.
template <size_t N>
class SpecialFinder {
 public:
  SpecialFinder(const std::array<uint64_t, N>& patterns, const uint8_t* classes) : classes_(classes) {
#if defined(__SSE2__)
    for (size_t k = 0; k < N; ++k) wanted_[k] = _mm_set1_epi64x(static_cast<long long>(patterns[k]));
#else
    (void)patterns;
#endif
  }

  // The first index in [from, end) of `buf` whose byte has a non-zero class,
  // or `end`.
  size_t find(const char* buf, size_t from, size_t end) const {
    size_t i = from;
#if defined(__SSE2__)
    while (i + 16 <= end) {
      __m128i chunk;
      std::memcpy(&chunk, buf + i, sizeof chunk);
      __m128i hits = _mm_cmpeq_epi8(chunk, wanted_[0]);
      for (size_t k = 1; k < N; ++k) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, wanted_[k]));
      const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hits));
      if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
      i += 16;
    }
#endif
    while (i < end && classes_[static_cast<uint8_t>(buf[i])] == 0) ++i;
    return i;
  }

 private:
#if defined(__SSE2__)
  __m128i wanted_[N];
#endif
  const uint8_t* classes_;
};

// Whether every byte of p[0, n) is ASCII. The last word may overlap the one
// before it, which tests some bytes twice and none beyond the text.
bool all_ascii(const char* p, size_t n) {
  uint64_t high = 0;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) high |= load_word_le(p + i);
    high |= load_word_le(p + n - 8);
  } else {
    for (size_t i = 0; i < n; ++i) high |= static_cast<uint8_t>(p[i]);
  }
  return (high & kHighBits) == 0;
}

std::string record_error_text(const CsvPosition& p, std::string_view what) {
  return fmt::format("CSV error: record {} (line: {}, byte: {}): {}", p.record, p.line, p.byte, what);
}

}  // namespace

void CsvRecord::append_debug(std::string& out) const {
  out += "CsvRecord([";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    text::append_quoted(out, fields_[i]);
  }
  out += "])";
}

std::string CsvRecord::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

CsvReader::CsvReader(int fd, CsvDialect dialect)
    : fd_(fd), dialect_(dialect), buf_(new char[kInitialBufferSize]), cap_(kInitialBufferSize) {
  // Line ends first, so that a delimiter configured as CR or LF still splits
  // fields; in quoted fields the quote wins over an equal escape byte, which
  // keeps doubled quotes working when both are the same byte.
  unquoted_class_['\r'] = kUqCr;
  unquoted_class_['\n'] = kUqLf;
  unquoted_class_[dialect.delimiter] = kUqDelimiter;
  quoted_class_['\r'] = kQCr;
  quoted_class_['\n'] = kQLf;
  quoted_class_[dialect.escape] = kQEscape;
  quoted_class_[dialect.quote] = kQQuote;
  unquoted_patterns_ = {broadcast(dialect.delimiter), broadcast('\r'), broadcast('\n')};
  quoted_patterns_ = {broadcast(dialect.quote), broadcast(dialect.escape), broadcast('\r'), broadcast('\n')};
}

CsvReader::CsvReader(CsvReader&& other) noexcept { *this = std::move(other); }

CsvReader& CsvReader::operator=(CsvReader&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  dialect_ = other.dialect_;
  std::memcpy(unquoted_class_, other.unquoted_class_, sizeof unquoted_class_);
  std::memcpy(quoted_class_, other.quoted_class_, sizeof quoted_class_);
  unquoted_patterns_ = other.unquoted_patterns_;
  quoted_patterns_ = other.quoted_patterns_;
  buf_ = std::move(other.buf_);
  cap_ = std::exchange(other.cap_, 0);
  end_ = std::exchange(other.end_, 0);
  pos_ = std::exchange(other.pos_, 0);
  rec_start_ = std::exchange(other.rec_start_, 0);
  buf_file_offset_ = other.buf_file_offset_;
  line_ = other.line_;
  record_count_ = other.record_count_;
  cr_pending_ = other.cr_pending_;
  eof_ = other.eof_;
  io_errno_ = other.io_errno_;
  bounds_ = std::move(other.bounds_);
  bound_count_ = std::exchange(other.bound_count_, 0);
  position_ = other.position_;
  headers_read_ = other.headers_read_;
  header_error_ = std::move(other.header_error_);
  header_error_reported_ = other.header_error_reported_;
  expected_fields_ = other.expected_fields_;
  // Moving the vector keeps its heap block, so the header views stay valid.
  header_texts_ = std::move(other.header_texts_);
  header_views_ = std::move(other.header_views_);
  return *this;
}

CsvReader::~CsvReader() {
  // Nothing was written through this descriptor, so a failing close loses
  // nothing; its result is deliberately not examined.
  if (fd_ >= 0) ::close(fd_);
}

Result<CsvReader> CsvReader::open(const std::filesystem::path& path, CsvDialect dialect) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ErrorCode::IoError(os_error_text(errno)));
  return CsvReader(fd, dialect);
}

bool CsvReader::refill() {
  if (eof_ || io_errno_ != 0) return false;
  // Keep only the record being scanned; everything before it is done with.
  if (rec_start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + rec_start_, end_ - rec_start_);
    end_ -= rec_start_;
    pos_ -= rec_start_;
    buf_file_offset_ += rec_start_;
    rec_start_ = 0;
  }
  if (end_ == cap_) {
    // One record fills the whole buffer: grow it, so that fields can stay
    // views of one contiguous block.
    const size_t new_cap = cap_ * 2;
    std::unique_ptr<char[]> bigger(new char[new_cap]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = new_cap;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    io_errno_ = errno;
    return false;
  }
}

CsvReader::Scan CsvReader::scan_record() {
  enum class State : uint8_t { kStartRecord, kStartField, kUnquoted, kQuoted, kQuotedEscape, kQuotedQuote };

  bound_count_ = 0;
  if (io_errno_ != 0) return Scan::kEnd;  // an I/O failure was already reported
  State state = State::kStartRecord;
  // Content of the current field: [field_begin, out) in buf_. A field is
  // unescaped in place: `out` trails `pos_` once a quote or escape byte was
  // dropped, and bytes are moved down only from then on, only in that field.
  size_t field_begin = 0;
  size_t out = 0;
  rec_start_ = pos_;

  const auto push_field = [&] {
    if (bound_count_ + 2 > bounds_.size()) bounds_.resize(std::max<size_t>(16, 2 * bounds_.size()));
    bounds_[bound_count_] = field_begin - rec_start_;
    bounds_[bound_count_ + 1] = out - rec_start_;
    bound_count_ += 2;
  };
  // Appends buf_[pos_, run) to the field; moves it only when the field has
  // already shrunk.
  const auto take_run = [&](size_t run) {
    if (out != pos_) std::memmove(buf_.get() + out, buf_.get() + pos_, run - pos_);
    out += run - pos_;
    pos_ = run;
  };
  const auto take_byte = [&] {
    buf_[out++] = buf_[pos_++];
  };
  const auto finish = [&] {
    ++record_count_;
    return Scan::kRecord;
  };

  for (;;) {
    if (pos_ == end_) {
      if (state == State::kStartRecord) rec_start_ = pos_;
      const size_t before = rec_start_;
      const bool more = refill();
      const size_t shift = before - rec_start_;
      field_begin -= shift;
      out -= shift;
      if (!more) {
        if (io_errno_ != 0) {
          if (state == State::kStartRecord) position_ = {buf_file_offset_ + pos_, line_, record_count_};
          return Scan::kIoError;
        }
        switch (state) {
          case State::kStartRecord:
            return Scan::kEnd;
          case State::kStartField:
            field_begin = out = pos_;
            push_field();
            return finish();
          default:
            // An open quoted field, or an escape byte with nothing after it,
            // ends with the file.
            push_field();
            return finish();
        }
      }
      continue;
    }

    char* const buf = buf_.get();
    switch (state) {
      case State::kStartRecord: {
        const char b = buf[pos_];
        if (b == '\n') {
          // The LF of a CR LF whose CR ended the previous record, or a blank line.
          if (!cr_pending_) ++line_;
          cr_pending_ = false;
          ++pos_;
          rec_start_ = pos_;
          continue;
        }
        if (b == '\r') {
          ++line_;
          cr_pending_ = true;
          ++pos_;
          rec_start_ = pos_;
          continue;
        }
        cr_pending_ = false;
        rec_start_ = pos_;
        position_ = {buf_file_offset_ + pos_, line_, record_count_};
        state = State::kStartField;
        break;
      }

      case State::kStartField:
        if (static_cast<uint8_t>(buf[pos_]) == dialect_.quote) {
          ++pos_;
          state = State::kQuoted;
        } else {
          state = State::kUnquoted;
        }
        field_begin = out = pos_;
        break;

      case State::kUnquoted: {
        // Unquoted fields that follow one another in the buffer are cut in
        // this one loop, without a trip through kStartField each.
        const SpecialFinder<3> finder(unquoted_patterns_, unquoted_class_);
        const size_t end = end_;
        size_t p = pos_;
        for (;;) {
          const size_t run = finder.find(buf, p, end);
          // Moves the run only when the field has already shrunk.
          if (out != p) std::memmove(buf + out, buf + p, run - p);
          out += run - p;
          p = run;
          if (p == end) break;  // more bytes are needed
          const uint8_t byte_class = unquoted_class_[static_cast<uint8_t>(buf[p])];
          push_field();
          ++p;
          if (byte_class == kUqDelimiter) {
            if (p < end && static_cast<uint8_t>(buf[p]) != dialect_.quote) {
              field_begin = out = p;
              continue;
            }
            state = State::kStartField;
            break;
          }
          // CR or LF
          pos_ = p;
          ++line_;
          if (byte_class == kUqCr) cr_pending_ = true;
          return finish();
        }
        pos_ = p;
        break;
      }

      case State::kQuoted: {
        take_run(SpecialFinder<4>(quoted_patterns_, quoted_class_).find(buf, pos_, end_));
        if (pos_ == end_) break;
        switch (quoted_class_[static_cast<uint8_t>(buf[pos_])]) {
          case kQQuote:
            ++pos_;
            state = State::kQuotedQuote;
            break;
          case kQEscape:
            ++pos_;
            state = State::kQuotedEscape;
            break;
          case kQCr:
            ++line_;
            take_byte();
            break;
          default:  // LF; the byte before it is never overwritten in place
            if (buf[pos_ - 1] != '\r') ++line_;
            take_byte();
            break;
        }
        break;
      }

      case State::kQuotedEscape: {
        const char b = buf[pos_];
        // An escaped line end is still a line of the file.
        if (b == '\r' || b == '\n') ++line_;
        take_byte();
        state = State::kQuoted;
        break;
      }

      case State::kQuotedQuote: {
        const auto b = static_cast<uint8_t>(buf[pos_]);
        if (b == dialect_.quote) {
          take_byte();  // a doubled quote stands for one
          state = State::kQuoted;
        } else if (b == dialect_.delimiter) {
          push_field();
          ++pos_;
          state = State::kStartField;
        } else if (b == '\r') {
          push_field();
          ++pos_;
          ++line_;
          cr_pending_ = true;
          return finish();
        } else if (b == '\n') {
          push_field();
          ++pos_;
          ++line_;
          return finish();
        } else {
          // Bytes after the closing quote join the field as unquoted text.
          state = State::kUnquoted;
        }
        break;
      }
    }
  }
}

void CsvReader::fill_views(CsvRecord& record) const {
  // A record reused from row to row already has the size.
  const size_t count = bound_count_ / 2;
  if (record.fields_.size() != count) record.fields_.resize(count);
  const char* const base = buf_.get() + rec_start_;
  const size_t* const bounds = bounds_.data();
  std::string_view* const fields = record.fields_.data();
  for (size_t i = 0; i < count; ++i) {
    fields[i] = std::string_view(base + bounds[2 * i], bounds[2 * i + 1] - bounds[2 * i]);
  }
  record.position_ = position_;
}

Status CsvReader::check_utf8(const CsvRecord& record) const {
  // Every field lies inside the record's bytes in the buffer, so when those
  // are all ASCII no field needs a closer look.
  if (all_ascii(buf_.get() + rec_start_, pos_ - rec_start_)) return ok_status();
  for (size_t i = 0; i < record.size(); ++i) {
    const size_t bad = first_invalid_utf8(record[i]);
    if (bad != std::string_view::npos) {
      return Err(ErrorCode::Utf8Error(record_error_text(
          record.position(), fmt::format("invalid UTF-8 in field {} at byte {} of the field", i, bad))));
    }
  }
  return ok_status();
}

ErrorCode CsvReader::io_failure() const {
  return ErrorCode::IoError(record_error_text(position_, from_io_error(io_errno_).message()));
}

void CsvReader::ensure_headers() {
  if (headers_read_) return;
  headers_read_ = true;
  CsvRecord header;
  switch (scan_record()) {
    case Scan::kEnd:
      return;
    case Scan::kIoError:
      header_error_ = io_failure();
      return;
    case Scan::kRecord:
      break;
  }
  fill_views(header);
  // The header fixes the field count even when its text is rejected.
  expected_fields_ = header.size();
  if (Status s = check_utf8(header); !s.ok()) {
    header_error_ = std::move(s).error();
    return;
  }
  header_texts_.assign(header.begin(), header.end());
  header_views_.assign(header_texts_.begin(), header_texts_.end());
}

Result<std::span<const std::string_view>> CsvReader::headers() {
  ensure_headers();
  if (header_error_.has_value()) {
    header_error_reported_ = true;
    return Err(*header_error_);
  }
  return std::span<const std::string_view>(header_views_);
}

Result<bool> CsvReader::read_record(CsvRecord& record) {
  ensure_headers();
  if (header_error_.has_value() && !header_error_reported_ && header_error_->kind() == ErrorCode::Kind::IoError) {
    // The caller skipped headers(); the read failure must still surface once.
    header_error_reported_ = true;
    record.fields_.clear();
    return Err(*header_error_);
  }
  switch (scan_record()) {
    case Scan::kEnd:
      record.fields_.clear();
      return false;
    case Scan::kIoError:
      record.fields_.clear();
      record.position_ = position_;
      return Err(io_failure());
    case Scan::kRecord:
      break;
  }
  fill_views(record);
  if (record.size() != expected_fields_) {
    return Err(ErrorCode::StringParseError(record_error_text(
        position_, fmt::format("found record with {} fields, but the previous record has {} fields", record.size(),
                               expected_fields_))));
  }
  VELMORA_RETURN_IF_ERROR(check_utf8(record));
  return true;
}

}  // namespace velmora::zarn_direct_load
