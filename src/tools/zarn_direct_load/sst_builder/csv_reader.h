#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error/result.h"

namespace velmora::zarn_direct_load {

// The three single bytes that shape a CSV file.
struct CsvDialect {
  uint8_t delimiter = ',';
  uint8_t quote = '"';
  // Inside a quoted field the escape byte is dropped and the byte after it is
  // taken literally; outside quoted fields it is an ordinary byte.
  uint8_t escape = '\\';
};

// What the caller calls the three dialect bytes in its messages, for example
// {"config ", "import_csv_delimiter", "import_csv_quote", "import_csv_escape"}:
// `prefix` goes once in front of the first name of a message.
struct CsvDialectNames {
  std::string_view prefix;
  std::string_view delimiter;
  std::string_view quote;
  std::string_view escape;
};

// Why no CSV file can be read by `dialect`, in words that name its bytes by
// `names`; nullopt when it can be. Refused: a delimiter, quote or escape that
// is the NUL byte (the sort scripts pass the dialect to zarn_sort as program
// arguments, which cannot hold one) or CR or LF (records end at those), and a
// delimiter equal to the quote or to the escape, for example "config
// import_csv_delimiter and import_csv_quote give the same byte '|'; the
// delimiter must differ from the quote and the escape (the quote may equal
// the escape)" or "config import_csv_escape is a line end (LF), which cannot
// also escape bytes in quoted fields, since records end at CR, LF or CR LF".
// A quote equal to the escape is allowed: the quote wins, which is the usual
// doubled-quote dialect.
std::optional<std::string> csv_dialect_fault(CsvDialect dialect, const CsvDialectNames& names);

// Where a record starts: its 0-based byte offset in the file, its 1-based line
// and its 0-based record number (the header is record 0). Blank lines are not
// records but do count as lines.
struct CsvPosition {
  uint64_t byte = 0;
  uint64_t line = 1;
  uint64_t record = 0;
};

// One record as read: its fields with quotes and escapes removed, and its
// position. The field views point into the reader's buffer and stay valid
// until the next call on the reader that filled the record. The
// kFieldReadAhead bytes from a field's first byte may be read whatever the
// field's length (the buffer keeps room past its last byte), so that a
// reader of short fields can load whole words of them. A record object
// is meant to be reused from row to row: once its vector has grown, reading
// into it allocates nothing.
class CsvRecord {
 public:
  static constexpr size_t kFieldReadAhead = 16;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t i) const { return fields_[i]; }
  std::span<const std::string_view> fields() const { return {fields_.data(), count_}; }
  auto begin() const { return fields().begin(); }
  auto end() const { return fields().end(); }
  const CsvPosition& position() const { return position_; }

  // Diagnostic form: CsvRecord(["1", "a|b"]), each field in quoted form.
  void append_debug(std::string& out) const;
  std::string debug_string() const;

 private:
  friend class CsvReader;
  void clear() { count_ = 0; }

  // fields_[0, count_) are the record's; the vector only grows.
  std::vector<std::string_view> fields_;
  size_t count_ = 0;
  CsvPosition position_;
};

// Reads a CSV file record by record through an input buffer of 8192 bytes:
// every read() asks for 8192 bytes. The unread part of the record being cut
// when the buffer runs out moves in front of it, into a carry area that grows
// only to hold a record longer than itself, so that fields stay views of one
// contiguous block and reads of a regular file start at multiples of 8192.
//
// Settings: the first record is the header and is never returned as a data
// record; every record must have as many fields as the header; fields keep
// their blanks; a field that starts with the quote byte is quoted and may hold
// delimiters and line ends, with a doubled quote standing for one quote; the
// escape byte works inside quoted fields only; a record ends at CR LF, LF, CR
// or the end of the file; blank lines are skipped; there are no comment
// lines. After a quoted field closes, any further bytes up to the delimiter
// join the field unquoted; a quoted field left open at the end of the file
// ends there.
//
// Every field must be valid UTF-8. The reader is movable, not copyable, and
// not thread-safe; each task owns its own.
class CsvReader {
 public:
  static constexpr size_t kInputBufferSize = 8192;

  // Opens the file for reading; nothing is read yet. Fails with IoError whose
  // message is the operating system's text, for example
  // "No such file or directory (os error 2)", and, before touching the file,
  // with InvalidValue for a dialect that csv_dialect_fault refuses (its text,
  // naming "the delimiter", "the quote" and "the escape").
  static Result<CsvReader> open(const std::filesystem::path& path, CsvDialect dialect);

  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&& other) noexcept;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // The header's fields (reading the header on the first call). The views
  // stay valid for the reader's life. An empty file gives no fields. Fails
  // with the header's read error (I/O failure or text that is not UTF-8),
  // again on every later call.
  Result<std::span<const std::string_view>> headers();

  // Reads the next data record into `record`: true when one was read, false
  // at the end of the file. A record that breaks a rule is an error for that
  // record alone and the next call reads on: StringParseError for a field
  // count other than the header's, Utf8Error for a field that is not UTF-8.
  // An I/O failure is reported once as IoError and then reads as the end of
  // the file. Every error's message is the reader's error text, naming the
  // record, its line and byte offset, for example
  // "CSV error: record 7 (line: 8, byte: 212): found record with 4 fields,
  // but the previous record has 5 fields". On an error `record` holds the
  // fields as read; it is empty after an I/O failure.
  Result<bool> read_record(CsvRecord& record) {
    if (read_plain_record(record)) return true;
    return read_record_verdict(record);
  }

  // read_record's common case, inline for the row loops: true when `record`
  // holds the next data record and read_record would have returned true for
  // it, which once the header is settled is every record of the header's
  // field count in ASCII. Otherwise read_record_verdict(record), called
  // next, returns what read_record would have.
  bool read_plain_record(CsvRecord& record) {
    if (!headers_settled_) {
      pending_ = Scan::kNotScanned;
      return false;
    }
    pending_ = scan_plain_record(record) ? Scan::kRecord : scan_record(record);
    return pending_ == Scan::kRecord && record.size() == expected_fields_ && record_is_ascii();
  }
  Result<bool> read_record_verdict(CsvRecord& record);

 private:
  // kNotScanned: read_plain_record left the record to read_record_verdict.
  enum class Scan { kRecord, kEnd, kIoError, kNotScanned };

  // Bytes the block scans, and the readers of fields, may load past the
  // input buffer; never counted.
  static constexpr size_t kScanPadding = 64;
  static_assert(kScanPadding >= CsvRecord::kFieldReadAhead);
  // The carry area's size to begin with, and what it grows by; a multiple of
  // the page size keeps the input buffer page-aligned.
  static constexpr size_t kCarryStep = 4096;

  struct BufferFree {
    void operator()(char* p) const;
  };
  using Buffer = std::unique_ptr<char[], BufferFree>;
  // A carry area of `carry` bytes, the input buffer and the padding.
  static Buffer allocate_buffer(size_t carry);

  // The special bytes of one 64-byte block of the buffer, bit i for byte
  // base + i; bytes at or beyond end_ have no bit. base is npos when the
  // cache holds nothing.
  struct BlockBits {
    size_t base = static_cast<size_t>(-1);
    uint64_t bits = 0;
  };

  CsvReader(int fd, CsvDialect dialect);

  // Cuts the next record out of the file into `record` (fields unescaped in
  // place inside the buffer) and position_.
  Scan scan_record(CsvRecord& record);
  // scan_record's common case in one loop: true when it cut the record at
  // pos_, false (nothing that scan_record reads changed) for scan_record to
  // cut it.
  bool scan_plain_record(CsvRecord& record);
  // Makes room and reads more bytes; false at the end of the file or on a
  // read failure (io_errno_ set). Views into the buffer are then stale.
  bool refill();
  // The first index in [from, end_) whose byte has a non-zero class in the
  // quoted (kQuoted) or unquoted table, or end_.
  template <bool kQuoted>
  size_t next_special(size_t from);
  // The unquoted table's bytes of the block [base, base + 64) as bits.
  uint64_t unquoted_block(size_t base) const;
  // Fills both caches for the block at base.
  void classify_both(size_t base);
  // The closing quote of the quoted field opening at `open` when the field
  // can be cut whole, else npos.
  size_t whole_quoted_close(size_t open);
  // whole_quoted_close for the first special byte of the field at `close`.
  size_t cut_whole(size_t close) const;
  // The special bytes of the quoted (64 from p) or unquoted table (16 from
  // p) as bits, bit i for p[i]; bytes at or beyond end_ are not told apart.
  uint64_t quoted_bits64(const char* p) const;
  uint32_t unquoted_bits16(const char* p) const;
  // The first byte from `from` on marked by `bits` (kStep bytes at a time).
  template <size_t kStep, class Bits>
  size_t first_marked(size_t from, Bits bits) const;
  void ensure_headers();
  // read_record before headers_settled_: reads the header, reports its read
  // failure once, then reads on.
  Result<bool> read_record_unsettled(CsvRecord& record);
  Status check_utf8(const CsvRecord& record);
  // Every field lies inside the record's bytes in the buffer, so when those
  // are all ASCII no field needs a closer look.
  bool record_is_ascii() { return non_ascii_ >= pos_ || ascii_range(rec_start_, pos_); }
  Status check_fields_utf8(const CsvRecord& record);
  // Whether the buffer's bytes [from, to) are all ASCII.
  bool ascii_range(size_t from, size_t to);
  ErrorCode io_failure() const;

  int fd_ = -1;
  CsvDialect dialect_;
  // Byte classes for the scanning loops (see csv_reader.cpp).
  uint8_t unquoted_class_[256] = {};
  uint8_t quoted_class_[256] = {};
  // The delimiter, quote and escape bytes, each sixteen times, for the block
  // scans.
  alignas(16) uint8_t splats_[3][16] = {};

  // carry_ bytes of carry area, the input buffer from buf_ + carry_ on
  // (page-aligned), then kScanPadding bytes.
  Buffer buf_;
  size_t carry_ = 0;
  size_t end_ = 0;       // valid bytes in buf_
  size_t pos_ = 0;       // next byte to scan
  size_t rec_start_ = 0; // first byte of the record being scanned
  uint64_t buf_file_offset_ = 0;  // file offset of buf_[0]

  // Block scan caches, dropped whenever the buffer's bytes move or grow.
  BlockBits unquoted_bits_;
  BlockBits quoted_bits_;
  // The first non-ASCII byte at or after ascii_from_ as last scanned, or
  // end_ when there was none; ascii_from_ is npos when nothing was scanned.
  size_t ascii_from_ = static_cast<size_t>(-1);
  size_t non_ascii_ = 0;

  uint64_t line_ = 1;
  uint64_t record_count_ = 0;
  bool cr_pending_ = false;  // the last byte consumed was a CR
  bool eof_ = false;
  int io_errno_ = 0;  // set once a read failed; reading ends there

  CsvPosition position_;

  bool headers_read_ = false;
  std::optional<ErrorCode> header_error_;
  bool header_error_reported_ = false;
  // The header is read and no read failure of it is left for read_record to
  // report.
  bool headers_settled_ = false;
  // What read_plain_record's scan gave, for read_record_verdict.
  Scan pending_ = Scan::kNotScanned;
  size_t expected_fields_ = 0;
  std::vector<std::string> header_texts_;
  std::vector<std::string_view> header_views_;
};

}  // namespace velmora::zarn_direct_load

template <>
struct fmt::formatter<velmora::zarn_direct_load::CsvRecord> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmora::zarn_direct_load::CsvRecord& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.debug_string(), ctx);
  }
};
