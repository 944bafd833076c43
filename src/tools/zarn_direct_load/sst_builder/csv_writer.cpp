#include "tools/zarn_direct_load/sst_builder/csv_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"

namespace velmora::zarn_direct_load {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is zero, and maybe of some bytes
// above one that is: non-zero exactly when some byte is zero.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

}  // namespace

CsvRecordEncoder::CsvRecordEncoder(CsvDialect dialect) : dialect_(dialect) {
  const uint8_t specials[4] = {dialect.delimiter, dialect.quote, '\r', '\n'};
  for (int i = 0; i < 4; ++i) {
    special_[specials[i]] = true;
    special_words_[i] = kOnes * specials[i];
  }
  uint8_t filler = 'a';
  while (special_[filler]) ++filler;
  filler_word_ = kOnes * filler;
  // The reader drops an escape byte inside quotes and keeps the byte after
  // it, so a literal one there is written twice to read back as itself.
  // Outside quotes it is an ordinary byte and stays single.
  escape_in_quotes_ = dialect.escape == dialect.quote ? -1 : int{dialect.escape};
  quote_word_ = kOnes * dialect.quote;
  // With no escape byte of its own, the quote stands in for it.
  escape_word_ = kOnes * (escape_in_quotes_ < 0 ? dialect.quote : dialect.escape);
}

inline bool CsvRecordEncoder::matches_special(uint64_t w) const {
  return (zero_bytes(w ^ special_words_[0]) | zero_bytes(w ^ special_words_[1]) | zero_bytes(w ^ special_words_[2]) |
          zero_bytes(w ^ special_words_[3])) != 0;
}

bool CsvRecordEncoder::holds_special(std::string_view field) const {
  const char* p = field.data();
  const size_t n = field.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (matches_special(w)) return true;
  }
  const size_t rest = n - i;
  if (rest == 0) return false;
  // The tail as one word from fixed-size loads (two may overlap, which does
  // not matter for finding a byte), the rest filled with a byte that forces
  // no quoting.
  uint64_t w;
  if (rest >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p + i, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = uint64_t{lo} | uint64_t{hi} << 32;
  } else if (rest >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, p + i, 2);
    std::memcpy(&hi, p + n - 2, 2);
    w = (filler_word_ & ~uint64_t{0xFFFFFFFF}) | uint64_t{lo} | uint64_t{hi} << 16;
  } else {
    w = (filler_word_ & ~uint64_t{0xFF}) | static_cast<uint8_t>(p[i]);
  }
  return matches_special(w);
}

size_t CsvRecordEncoder::find_doubled(std::string_view field, size_t from) const {
  const char* p = field.data();
  const size_t n = field.size();
  for (; from + 8 <= n; from += 8) {
    uint64_t w;
    std::memcpy(&w, p + from, 8);
    const uint64_t hits = zero_bytes(w ^ quote_word_) | zero_bytes(w ^ escape_word_);
    // The lowest flagged byte is always a true match; the ones above it may
    // not be, and are looked at again from the next start.
    if (hits != 0) return from + static_cast<size_t>(std::countr_zero(hits)) / 8;
  }
  for (; from < n; ++from) {
    const uint8_t c = static_cast<uint8_t>(p[from]);
    if (c == dialect_.quote || c == escape_in_quotes_) return from;
  }
  return n;
}

bool CsvRecordEncoder::must_quote(std::string_view field, size_t field_count) const {
  // A lone empty field written bare would be an empty line, which the reader
  // skips: it is written as two quote bytes instead.
  return (field_count == 1 && field.empty()) || holds_special(field);
}

void CsvRecordEncoder::append_field(std::string_view f, size_t field_count, std::string& out) const {
  if (!must_quote(f, field_count)) {
    out.append(f);
    return;
  }
  const char quote = static_cast<char>(dialect_.quote);
  out.push_back(quote);
  // Runs between the bytes to double go out whole.
  size_t run = 0;
  for (size_t k = find_doubled(f, 0); k < f.size(); k = find_doubled(f, k + 1)) {
    out.append(f.data() + run, k + 1 - run);
    out.push_back(f[k]);
    run = k + 1;
  }
  out.append(f.data() + run, f.size() - run);
  out.push_back(quote);
}

template <class Field>
void CsvRecordEncoder::append_encoded(std::span<const Field> fields, std::string& out) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(static_cast<char>(dialect_.delimiter));
    append_field(fields[i], fields.size(), out);
  }
  out.push_back('\n');
}

CsvRecordEncoder::ByteListForm CsvRecordEncoder::byte_list_form() const {
  bool quoted = false;
  for (const char c : std::string_view("0123456789, ")) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b == dialect_.quote || b == escape_in_quotes_) return ByteListForm::kAsAnyField;
    if (special_[b]) {
      // CR and LF are not among the bytes: a special one is the delimiter.
      if (c != ',' && c != ' ') return ByteListForm::kAsAnyField;
      quoted = true;
    }
  }
  return quoted ? ByteListForm::kQuoted : ByteListForm::kBare;
}

template void CsvRecordEncoder::append_encoded(std::span<const std::string_view>, std::string&) const;
template void CsvRecordEncoder::append_encoded(std::span<const std::string>, std::string&) const;

CsvWriter::CsvWriter(int fd, CsvDialect dialect) : fd_(fd), encoder_(dialect), buf_(new char[kBufferSize]) {}

CsvWriter::CsvWriter(CsvWriter&& other) noexcept : encoder_(other.encoder_) { *this = std::move(other); }

CsvWriter& CsvWriter::operator=(CsvWriter&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) {
    // Same as the destructor: the outcome of the last flush is not examined.
    (void)flush();
    ::close(fd_);
  }
  fd_ = std::exchange(other.fd_, -1);
  encoder_ = other.encoder_;
  buf_ = std::move(other.buf_);
  used_ = std::exchange(other.used_, 0);
  record_ = std::move(other.record_);
  have_count_ = other.have_count_;
  field_count_ = other.field_count_;
  return *this;
}

CsvWriter::~CsvWriter() {
  if (fd_ < 0) return;
  // Callers that need the outcome flush before; here it is deliberately
  // dropped, as is that of close.
  (void)flush();
  ::close(fd_);
}

Result<CsvWriter> CsvWriter::create(const std::filesystem::path& path, CsvDialect dialect) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ErrorCode::IoError(os_error_text(errno)));
  return CsvWriter(fd, dialect);
}

Status CsvWriter::write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(from_io_error(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status CsvWriter::flush() {
  size_t done = 0;
  Status result;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buf_.get() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Err(from_io_error(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Keep what was not written, so that a later flush can retry it.
  std::memmove(buf_.get(), buf_.get() + done, used_ - done);
  used_ -= done;
  return result;
}

template <class Field>
Status CsvWriter::write_fields(std::span<const Field> fields) {
  if (have_count_ && fields.size() != field_count_) {
    return Err(ErrorCode::StringParseError(fmt::format(
        "CSV error: found record with {} fields, but the previous record has {} fields", fields.size(), field_count_)));
  }
  record_.clear();
  encoder_.append_encoded(fields, record_);
  VELMORA_RETURN_IF_ERROR(write_encoded(record_));
  have_count_ = true;
  field_count_ = fields.size();
  return ok_status();
}

Status CsvWriter::write_record(std::span<const std::string_view> fields) { return write_fields(fields); }

Status CsvWriter::write_record(std::span<const std::string> fields) { return write_fields(fields); }

Status CsvWriter::write_encoded(std::string_view records) {
  if (records.size() > kBufferSize - used_) VELMORA_RETURN_IF_ERROR(flush());
  if (records.size() > kBufferSize) return write_all(records.data(), records.size());
  std::memcpy(buf_.get() + used_, records.data(), records.size());
  used_ += records.size();
  return ok_status();
}

}  // namespace velmora::zarn_direct_load
