#include "tools/zarn_direct_load/sst_builder/csv_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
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

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The bytes of [p, p + 64) of a non-zero class in `unquoted` (the delimiter,
// CR, LF) as the bits of *unquoted, bit i for p[i]; with kBoth also those of
// `quoted` (the quote, the escape, CR, LF) as the bits of *quoted, from the
// same loads.
// `splats` holds the delimiter, the quote and the escape byte, each repeated
// sixteen times, loaded rather than broadcast anew for every block.
template <bool kBoth>
void classify_block(const char* p, const uint8_t (*splats)[16], const uint8_t* unquoted_classes,
                    const uint8_t* quoted_classes, uint64_t* unquoted, uint64_t* quoted) {
#if defined(__SSE2__)
  (void)unquoted_classes;
  (void)quoted_classes;
  __m128i delimiter;
  __m128i quote;
  __m128i escape;
  std::memcpy(&delimiter, splats[0], sizeof delimiter);
  std::memcpy(&quote, splats[1], sizeof quote);
  std::memcpy(&escape, splats[2], sizeof escape);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  uint64_t u = 0;
  uint64_t q = 0;
#pragma GCC unroll 4
  for (size_t c = 0; c < 4; ++c) {
    __m128i chunk;
    std::memcpy(&chunk, p + 16 * c, sizeof chunk);
    const __m128i line_end = _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf));
    u |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(line_end, _mm_cmpeq_epi8(chunk, delimiter))))}
         << (16 * c);
    if constexpr (kBoth) {
      const __m128i quoting = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, escape));
      q |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(line_end, quoting)))} << (16 * c);
    }
  }
  *unquoted = u;
  if constexpr (kBoth) *quoted = q;
#else
  (void)splats;
  uint64_t u = 0;
  uint64_t q = 0;
  for (size_t i = 0; i < 64; ++i) {
    const auto b = static_cast<uint8_t>(p[i]);
    u |= uint64_t{unquoted_classes[b] != 0} << i;
    if constexpr (kBoth) q |= uint64_t{quoted_classes[b] != 0} << i;
  }
  *unquoted = u;
  if constexpr (kBoth) *quoted = q;
#endif
}

// The index of the first byte of [from, to) of `p` whose high bit is set, or
// `to`.
size_t first_high_byte(const char* p, size_t from, size_t to) {
  size_t i = from;
#if defined(__SSE2__)
  // A long ASCII run is passed 64 bytes to a test.
  for (; i + 64 <= to; i += 64) {
    __m128i c0;
    __m128i c1;
    __m128i c2;
    __m128i c3;
    std::memcpy(&c0, p + i, sizeof c0);
    std::memcpy(&c1, p + i + 16, sizeof c1);
    std::memcpy(&c2, p + i + 32, sizeof c2);
    std::memcpy(&c3, p + i + 48, sizeof c3);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3))) != 0) break;
  }
  for (; i + 16 <= to; i += 16) {
    __m128i chunk;
    std::memcpy(&chunk, p + i, sizeof chunk);
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(chunk));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#else
  for (; i + 8 <= to; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
#endif
  for (; i < to; ++i) {
    if (static_cast<uint8_t>(p[i]) >= 0x80) return i;
  }
  return to;
}

std::string record_error_text(const CsvPosition& p, std::string_view what) {
  return fmt::format("CSV error: record {} (line: {}, byte: {}): {}", p.record, p.line, p.byte, what);
}

// A dialect byte as the messages show it: printable ASCII between quotes,
// anything else in hex (the byte may be half of a character).
std::string dialect_byte_text(uint8_t b) {
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", static_cast<char>(b));
  return fmt::format("0x{:02X}", b);
}

}  // namespace

std::optional<std::string> csv_dialect_fault(CsvDialect dialect, const CsvDialectNames& names) {
  struct Role {
    uint8_t byte;
    std::string_view name;
    std::string_view work;
  };
  const Role roles[] = {
      {dialect.delimiter, names.delimiter, "separate fields"},
      {dialect.quote, names.quote, "quote fields"},
      {dialect.escape, names.escape, "escape bytes in quoted fields"},
  };
  // The sort scripts hand these bytes to zarn_sort on its command line, and
  // an argument ends at its first NUL: refused here too, so that the loader
  // does not accept a dialect that its own sort step cannot run with.
  for (const Role& r : roles) {
    if (r.byte == '\0') {
      return fmt::format("{}{} is the NUL byte (0x00), which cannot {}: the dialect bytes are passed to the sorter "
                         "as program arguments, and no program argument can hold a NUL byte",
                         names.prefix, r.name, r.work);
    }
  }
  // A line end ends the record wherever it stands, so it cannot also play
  // one of these parts; the reader's fast and careful scans would each
  // settle the clash their own way.
  for (const Role& r : roles) {
    if (r.byte == '\r' || r.byte == '\n') {
      return fmt::format("{}{} is a line end ({}), which cannot also {}, since records end at CR, LF or CR LF",
                         names.prefix, r.name, r.byte == '\r' ? "CR" : "LF", r.work);
    }
  }
  // A delimiter that is also the quote or the escape leaves a field no way to
  // say where it ends. A quote equal to the escape is the doubled-quote
  // dialect: the quote wins.
  for (const Role& r : {roles[1], roles[2]}) {
    if (r.byte == dialect.delimiter) {
      return fmt::format(
          "{}{} and {} give the same byte {}; the delimiter must differ from the quote and the escape (the quote "
          "may equal the escape)",
          names.prefix, names.delimiter, r.name, dialect_byte_text(r.byte));
    }
  }
  return std::nullopt;
}

void CsvRecord::append_debug(std::string& out) const {
  out += "CsvRecord([";
  for (size_t i = 0; i < count_; ++i) {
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
    : fd_(fd),
      dialect_(dialect),
      buf_(allocate_buffer(kCarryStep)),
      carry_(kCarryStep) {
  // open() refused line ends as dialect bytes and a delimiter equal to the
  // quote or the escape, so no two classes of a table share a byte but the
  // quote and an equal escape: the quote wins, which keeps doubled quotes
  // working when both are the same byte.
  unquoted_class_['\r'] = kUqCr;
  unquoted_class_['\n'] = kUqLf;
  unquoted_class_[dialect.delimiter] = kUqDelimiter;
  quoted_class_['\r'] = kQCr;
  quoted_class_['\n'] = kQLf;
  quoted_class_[dialect.escape] = kQEscape;
  quoted_class_[dialect.quote] = kQQuote;
  std::memset(splats_[0], dialect.delimiter, sizeof splats_[0]);
  std::memset(splats_[1], dialect.quote, sizeof splats_[1]);
  std::memset(splats_[2], dialect.escape, sizeof splats_[2]);
}

CsvReader::CsvReader(CsvReader&& other) noexcept { *this = std::move(other); }

CsvReader& CsvReader::operator=(CsvReader&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  dialect_ = other.dialect_;
  std::memcpy(unquoted_class_, other.unquoted_class_, sizeof unquoted_class_);
  std::memcpy(quoted_class_, other.quoted_class_, sizeof quoted_class_);
  std::memcpy(splats_, other.splats_, sizeof splats_);
  buf_ = std::move(other.buf_);
  carry_ = std::exchange(other.carry_, 0);
  end_ = std::exchange(other.end_, 0);
  pos_ = std::exchange(other.pos_, 0);
  rec_start_ = std::exchange(other.rec_start_, 0);
  buf_file_offset_ = other.buf_file_offset_;
  unquoted_bits_ = std::exchange(other.unquoted_bits_, BlockBits{});
  quoted_bits_ = std::exchange(other.quoted_bits_, BlockBits{});
  ascii_from_ = std::exchange(other.ascii_from_, static_cast<size_t>(-1));
  non_ascii_ = std::exchange(other.non_ascii_, 0);
  line_ = other.line_;
  record_count_ = other.record_count_;
  cr_pending_ = other.cr_pending_;
  eof_ = other.eof_;
  io_errno_ = other.io_errno_;
  position_ = other.position_;
  headers_read_ = other.headers_read_;
  header_error_ = std::move(other.header_error_);
  header_error_reported_ = other.header_error_reported_;
  headers_settled_ = other.headers_settled_;
  pending_ = other.pending_;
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
  // The callers check their configured dialect first with their own names;
  // this keeps a dialect the scans were not built for from reaching them.
  if (std::optional<std::string> fault =
          csv_dialect_fault(dialect, {"", "the delimiter", "the quote", "the escape"})) {
    return Err(ErrorCode::InvalidValue(std::move(*fault)));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ErrorCode::IoError(os_error_text(errno)));
  return CsvReader(fd, dialect);
}

namespace {
constexpr std::align_val_t kBufferAlignment{4096};
}  // namespace

void CsvReader::BufferFree::operator()(char* p) const { ::operator delete[](p, kBufferAlignment); }

// Zeroed once: the scans load bytes past end_ and drop what they find
// there, which should not be memory that was never written.
CsvReader::Buffer CsvReader::allocate_buffer(size_t carry) {
  const size_t size = carry + kInputBufferSize + kScanPadding;
  Buffer buffer(static_cast<char*>(::operator new[](size, kBufferAlignment)));
  std::memset(buffer.get(), 0, size);
  return buffer;
}

bool CsvReader::refill() {
  if (eof_ || io_errno_ != 0) return false;
  // The bytes move or grow: every cached scan result is void.
  unquoted_bits_ = BlockBits{};
  quoted_bits_ = BlockBits{};
  ascii_from_ = static_cast<size_t>(-1);
  non_ascii_ = 0;
  // Keep only the record being scanned, right in front of the input buffer;
  // everything before it is done with. Whole reads at page-aligned offsets
  // into a page-aligned buffer are the kernel's cheapest copies.
  const size_t kept = end_ - rec_start_;
  if (kept > carry_) {
    const size_t carry = std::max(2 * carry_, (kept + kCarryStep - 1) / kCarryStep * kCarryStep);
    Buffer bigger = allocate_buffer(carry);
    std::memcpy(bigger.get() + carry - kept, buf_.get() + rec_start_, kept);
    buf_ = std::move(bigger);
    carry_ = carry;
  } else if (kept > 0) {
    std::memmove(buf_.get() + carry_ - kept, buf_.get() + rec_start_, kept);
  }
  // Offsets move by the same amount, modulo 2^64: buf_file_offset_ may pass
  // below zero while the carry area holds nothing from the file.
  const size_t start = carry_ - kept;
  pos_ = pos_ - rec_start_ + start;
  buf_file_offset_ = buf_file_offset_ + rec_start_ - start;
  rec_start_ = start;
  end_ = carry_;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, kInputBufferSize);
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

// The special bytes of a 64-byte block are found at once and kept, so that
// the many short fields of a record cost a shift and a bit count each rather
// than a fresh search. The padding behind the buffer keeps the loads of the
// last block inside the allocation; bits at or beyond end_ are dropped. A
// block that needs the quoted bits gets the unquoted ones with them: the
// fields after a quoted one are scanned next.
inline uint64_t CsvReader::unquoted_block(size_t base) const {
  uint64_t bits;
  classify_block<false>(buf_.get() + base, splats_, unquoted_class_, quoted_class_, &bits, nullptr);
  if (end_ - base < 64) bits &= (uint64_t{1} << (end_ - base)) - 1;
  return bits;
}

inline void CsvReader::classify_both(size_t base) {
  uint64_t unquoted;
  uint64_t quoted;
  classify_block<true>(buf_.get() + base, splats_, unquoted_class_, quoted_class_, &unquoted, &quoted);
  if (end_ - base < 64) {
    const uint64_t valid = (uint64_t{1} << (end_ - base)) - 1;
    unquoted &= valid;
    quoted &= valid;
  }
  unquoted_bits_ = {base, unquoted};
  quoted_bits_ = {base, quoted};
}

// The quote, escape, CR and LF bytes of [p, p + 64) as bits, bit i for p[i].
inline uint64_t CsvReader::quoted_bits64(const char* p) const {
#if defined(__SSE2__)
  __m128i quote;
  __m128i escape;
  std::memcpy(&quote, splats_[1], sizeof quote);
  std::memcpy(&escape, splats_[2], sizeof escape);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  uint64_t bits = 0;
#pragma GCC unroll 4
  for (size_t c = 0; c < 4; ++c) {
    __m128i chunk;
    std::memcpy(&chunk, p + 16 * c, sizeof chunk);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, escape)),
                                     _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hit))} << (16 * c);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (size_t i = 0; i < 64; ++i) bits |= uint64_t{quoted_class_[static_cast<uint8_t>(p[i])] != 0} << i;
  return bits;
#endif
}

// The delimiter, CR and LF bytes of [p, p + 16) as bits.
inline uint32_t CsvReader::unquoted_bits16(const char* p) const {
#if defined(__SSE2__)
  __m128i delimiter;
  std::memcpy(&delimiter, splats_[0], sizeof delimiter);
  __m128i chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(chunk, delimiter),
                                   _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r')),
                                                _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t bits = 0;
  for (size_t i = 0; i < 16; ++i) bits |= uint32_t{unquoted_class_[static_cast<uint8_t>(p[i])] != 0} << i;
  return bits;
#endif
}

// The first byte from `from` on that `bits` marks, `bits` giving the marks
// of kStep bytes at a time; npos when none lies before end_ (a mark at or
// beyond end_ may be returned, and means nothing).
template <size_t kStep, class Bits>
[[gnu::always_inline]] inline size_t CsvReader::first_marked(size_t from, Bits bits) const {
  for (; from < end_; from += kStep) {
    if (const auto m = bits(buf_.get() + from)) return from + static_cast<size_t>(std::countr_zero(m));
  }
  return static_cast<size_t>(-1);
}

template <bool kQuoted>
inline size_t CsvReader::next_special(size_t from) {
  BlockBits& cache = kQuoted ? quoted_bits_ : unquoted_bits_;
  for (size_t base = from & ~size_t{63}; from < end_; base += 64, from = base) {
    if (cache.base != base) {
      if constexpr (kQuoted) {
        classify_both(base);
      } else {
        cache = {base, unquoted_block(base)};
      }
    }
    const uint64_t bits = cache.bits >> (from - base);
    if (bits != 0) return from + static_cast<size_t>(std::countr_zero(bits));
  }
  return end_;
}

// A quoted field that opens at `open` and whose first special byte is its
// closing quote, with the delimiter or a line end right after it, has
// nothing to unescape and is cut whole: its closing quote. npos for any
// other shape, and when the bytes at hand end first.
[[gnu::always_inline]] inline size_t CsvReader::whole_quoted_close(size_t open) {
  return cut_whole(next_special<true>(open + 1));
}

// `close`: the first special byte of a quoted field (or end_ or beyond when
// the bytes at hand hold none).
[[gnu::always_inline]] inline size_t CsvReader::cut_whole(size_t close) const {
  if (close >= end_ - 1) return std::string_view::npos;
  const char* const buf = buf_.get();
  const auto closing = static_cast<uint8_t>(buf[close]);
  const auto after = static_cast<uint8_t>(buf[close + 1]);
  if (quoted_class_[closing] != kQQuote || after == dialect_.quote || unquoted_class_[after] == kUqOrdinary) {
    return std::string_view::npos;
  }
  return close;
}

// Nearly every record is cut here in one tight loop, with the registers
// to itself. Its fields are plain, or quoted with nothing to unescape and
// the delimiter or a line end right after the closing quote (scan_record
// cuts those whole too), and it ends with CR or LF inside the bytes at
// hand. Any other record, one that starts with a line end (a blank line, or
// the LF of a CR LF), and a record that runs past end_ are left to
// scan_record: false, with nothing changed that it reads.
bool CsvReader::scan_plain_record(CsvRecord& record) {
  const size_t start = pos_;
  const size_t end = end_;
  if (start >= end || io_errno_ != 0) return false;
  const char* const buf = buf_.get();
  const char quote = static_cast<char>(dialect_.quote);
  const char delimiter = static_cast<char>(dialect_.delimiter);
  if (unquoted_class_[static_cast<uint8_t>(buf[start])] > kUqDelimiter) return false;
  std::string_view* const fields = record.fields_.data();
  const size_t room = record.fields_.size();
  size_t count = 0;
  size_t begin = start;  // the current field's first byte
  // The unquoted bits of the block at base, from the current field on; base
  // stays npos while no plain field was scanned, so that the cache keeps
  // what it holds. A quoted field leaves them stale.
  size_t base = static_cast<size_t>(-1);
  uint64_t block = 0;
  uint64_t bits = 0;
  bool stale = true;
  char last;  // the byte that ended the last field
  for (;;) {
    if (buf[begin] == quote) {
      // A quoted field, and a plain field right after it, are searched from
      // where they start rather than through the block cache: most fit in
      // one search, whatever block they fall in.
      const size_t close = cut_whole(first_marked<64>(begin + 1, [&](const char* p) { return quoted_bits64(p); }));
      if (close == std::string_view::npos || count == room) return false;
      last = buf[close + 1];
      fields[count++] = std::string_view(buf + begin + 1, close - begin - 1);
      begin = close + 2;
      if (last != delimiter) break;  // CR or LF: the record is complete
      if (begin >= end) return false;
      if (buf[begin] == quote) continue;
      const size_t at = first_marked<16>(begin, [&](const char* p) { return unquoted_bits16(p); });
      if (at >= end || count == room) return false;
      fields[count++] = std::string_view(buf + begin, at - begin);
      begin = at + 1;
      last = buf[at];
      if (last != delimiter) break;  // CR or LF
      if (begin >= end) return false;
      if (buf[begin] == quote) continue;
      stale = true;
    }
    if (stale) {
      base = begin & ~size_t{63};
      block = unquoted_bits_.base == base ? unquoted_bits_.bits : unquoted_block(base);
      bits = block & (~uint64_t{0} << (begin - base));
      stale = false;
    }
    // A run of plain fields, each ended by the next special byte.
    for (;;) {
      while (bits == 0) {
        base += 64;
        if (base >= end) return false;
        block = bits = unquoted_block(base);
      }
      const size_t at = base + static_cast<size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (count == room) return false;
      fields[count++] = std::string_view(buf + begin, at - begin);
      begin = at + 1;
      last = buf[at];
      if (last != delimiter) goto complete;  // CR or LF
      if (begin >= end) return false;
      if (buf[begin] == quote) break;
    }
  }
complete:
  if (base < end) unquoted_bits_ = {base, block};
  record.count_ = count;
  rec_start_ = start;
  pos_ = begin;
  position_ = {buf_file_offset_ + start, line_, record_count_};
  record.position_ = position_;
  ++record_count_;
  ++line_;
  cr_pending_ = last == '\r';
  return true;
}

CsvReader::Scan CsvReader::scan_record(CsvRecord& record) {
  enum class State : uint8_t { kStartRecord, kStartField, kUnquoted, kQuoted, kQuotedEscape, kQuotedQuote };

  record.count_ = 0;
  if (io_errno_ != 0) return Scan::kEnd;  // an I/O failure was already reported
  State state = State::kStartRecord;
  // Content of the current field: [field_begin, out) in buf_. A field is
  // unescaped in place: `out` trails `pos_` once a quote or escape byte was
  // dropped, and bytes are moved down only from then on, only in that field.
  size_t field_begin = 0;
  size_t out = 0;
  rec_start_ = pos_;

  const auto push_field = [&] {
    if (record.count_ == record.fields_.size()) record.fields_.resize(std::max<size_t>(16, 2 * record.count_));
    record.fields_[record.count_++] = std::string_view(buf_.get() + field_begin, out - field_begin);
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
  // After the delimiter, CR or LF that ended an unquoted field: whether the
  // record is complete.
  const auto ends_record = [&](uint8_t byte_class) {
    if (byte_class == kUqDelimiter) {
      state = State::kStartField;
      return false;
    }
    ++line_;
    if (byte_class == kUqCr) cr_pending_ = true;
    return true;
  };
  const auto finish = [&] {
    record.position_ = position_;
    ++record_count_;
    return Scan::kRecord;
  };

  for (;;) {
    if (pos_ == end_) {
      if (state == State::kStartRecord) rec_start_ = pos_;
      const auto old_buf = reinterpret_cast<uintptr_t>(buf_.get());
      const size_t before = rec_start_;
      const bool more = refill();
      const size_t shift = before - rec_start_;
      field_begin -= shift;
      out -= shift;
      if (old_buf != reinterpret_cast<uintptr_t>(buf_.get()) || shift != 0) {
        // The fields cut so far follow their bytes.
        for (size_t i = 0; i < record.count_; ++i) {
          const std::string_view f = record.fields_[i];
          const size_t at = reinterpret_cast<uintptr_t>(f.data()) - old_buf - shift;
          record.fields_[i] = std::string_view(buf_.get() + at, f.size());
        }
      }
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
      }
        // The record's first byte is at pos_: no refill is due.
        [[fallthrough]];

      case State::kStartField:
        if (static_cast<uint8_t>(buf[pos_]) == dialect_.quote) {
          // A field cut whole needs no states; any other shape goes through
          // them.
          const size_t close = whole_quoted_close(pos_);
          if (close == std::string_view::npos) {
            ++pos_;
            state = State::kQuoted;
            field_begin = out = pos_;
            break;
          }
          field_begin = pos_ + 1;
          out = close;
          push_field();
          pos_ = close + 2;
          if (ends_record(unquoted_class_[static_cast<uint8_t>(buf[close + 1])])) return finish();
          // Another quoted field, or the end of the bytes, goes round again.
          if (pos_ == end_ || static_cast<uint8_t>(buf[pos_]) == dialect_.quote) break;
        }
        state = State::kUnquoted;
        field_begin = out = pos_;
        [[fallthrough]];

      case State::kUnquoted: {
        if (out != pos_) {
          // Bytes after a closing quote: they are moved down behind the
          // field's content, one run at a time.
          take_run(next_special<false>(pos_));
          if (pos_ == end_) break;
          const uint8_t byte_class = unquoted_class_[static_cast<uint8_t>(buf[pos_])];
          push_field();
          ++pos_;
          if (ends_record(byte_class)) return finish();
          break;
        }
        // The field's bytes are [field_begin, pos_) as they stand, and so are
        // those of the unquoted fields after it: each special byte of a block
        // ends a field, found by one bit count. The loop works on locals: the
        // buffer is written through char pointers, which could alias any
        // member and would force it to be reloaded.
        const size_t end = end_;
        const uint8_t quote = dialect_.quote;
        std::string_view* fields = record.fields_.data();
        size_t room = record.fields_.size();
        size_t count = record.count_;
        size_t begin = field_begin;
        size_t base = pos_ & ~size_t{63};
        if (unquoted_bits_.base != base) unquoted_bits_ = {base, unquoted_block(base)};
        uint64_t block = unquoted_bits_.bits;
        uint64_t bits = block & (~uint64_t{0} << (pos_ - base));
        uint8_t byte_class = kUqOrdinary;
        size_t p;
        for (;;) {
          if (bits == 0) {
            base += 64;
            if (base >= end) {
              p = end;  // more bytes are needed
              byte_class = kUqOrdinary;
              break;
            }
            block = bits = unquoted_block(base);
            continue;
          }
          const size_t at = base + static_cast<size_t>(std::countr_zero(bits));
          bits &= bits - 1;
          byte_class = unquoted_class_[static_cast<uint8_t>(buf[at])];
          if (count == room) {
            record.fields_.resize(std::max<size_t>(16, 2 * room));
            fields = record.fields_.data();
            room = record.fields_.size();
          }
          fields[count++] = std::string_view(buf + begin, at - begin);
          begin = at + 1;
          p = begin;
          if (byte_class != kUqDelimiter) break;  // CR or LF: the record is complete
          if (begin < end && static_cast<uint8_t>(buf[begin]) != quote) continue;
          break;  // a quoted field, or the end of the bytes, comes next
        }
        record.count_ = count;
        if (base < end) unquoted_bits_ = {base, block};
        pos_ = p;
        if (byte_class == kUqOrdinary) {
          field_begin = begin;
          out = end;
          break;
        }
        if (ends_record(byte_class)) return finish();
        break;
      }

      case State::kQuoted: {
        take_run(next_special<true>(pos_));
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

bool CsvReader::ascii_range(size_t from, size_t to) {
  if (non_ascii_ >= to) return true;
  // One scan runs ahead to the first non-ASCII byte, or the end of the
  // buffer, and answers for every record before it; records come in buffer
  // order, so each scan starts at or before the records it answers for. The
  // bytes scanned may since have been unescaped in place, but only by bytes
  // of the same record moved down, so an all-ASCII answer for a record's
  // range stays true of its fields.
  if (ascii_from_ <= from && non_ascii_ >= from) return false;
  ascii_from_ = from;
  non_ascii_ = first_high_byte(buf_.get(), from, end_);
  return non_ascii_ >= to;
}

Status CsvReader::check_utf8(const CsvRecord& record) {
  if (record_is_ascii()) return ok_status();
  return check_fields_utf8(record);
}

Status CsvReader::check_fields_utf8(const CsvRecord& record) {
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
  switch (scan_record(header)) {
    case Scan::kEnd:
    case Scan::kNotScanned:  // not a scan's result
      return;
    case Scan::kIoError:
      header_error_ = io_failure();
      return;
    case Scan::kRecord:
      break;
  }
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

Result<bool> CsvReader::read_record_unsettled(CsvRecord& record) {
  if (!headers_read_) ensure_headers();
  if (header_error_.has_value() && !header_error_reported_ && header_error_->kind() == ErrorCode::Kind::IoError) {
    // The caller skipped headers(); the read failure must still surface once.
    header_error_reported_ = true;
    record.clear();
    return Err(*header_error_);
  }
  // The header is read once and its failure reported at most once: from
  // here on read_record takes its inline road.
  headers_settled_ = true;
  pending_ = scan_record(record);
  return read_record_verdict(record);
}

Result<bool> CsvReader::read_record_verdict(CsvRecord& record) {
  switch (pending_) {
    case Scan::kNotScanned:
      return read_record_unsettled(record);
    case Scan::kEnd:
      record.clear();
      return false;
    case Scan::kIoError:
      record.clear();
      record.position_ = position_;
      return Err(io_failure());
    case Scan::kRecord:
      break;
  }
  if (record.size() != expected_fields_) {
    return Err(ErrorCode::StringParseError(record_error_text(
        position_, fmt::format("found record with {} fields, but the previous record has {} fields", record.size(),
                               expected_fields_))));
  }
  VELMORA_RETURN_IF_ERROR(check_utf8(record));
  return true;
}

}  // namespace velmora::zarn_direct_load
