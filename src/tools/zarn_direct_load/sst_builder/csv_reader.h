#pragma once

#include <array>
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
// until the next call on the reader that filled the record. A record object
// is meant to be reused from row to row: once its vector has grown, reading
// into it allocates nothing.
class CsvRecord {
 public:
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::string_view operator[](size_t i) const { return fields_[i]; }
  std::span<const std::string_view> fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const CsvPosition& position() const { return position_; }

  // Diagnostic form: CsvRecord(["1", "a|b"]), each field in quoted form.
  void append_debug(std::string& out) const;
  std::string debug_string() const;

 private:
  friend class CsvReader;
  std::vector<std::string_view> fields_;
  CsvPosition position_;
};

// Reads a CSV file record by record through one buffer (8192 bytes to begin
// with; it grows only to hold a record longer than itself).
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
  static constexpr size_t kInitialBufferSize = 8192;

  // Opens the file for reading; nothing is read yet. Fails with IoError whose
  // message is the operating system's text, for example
  // "No such file or directory (os error 2)".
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
  Result<bool> read_record(CsvRecord& record);

 private:
  enum class Scan { kRecord, kEnd, kIoError };

  CsvReader(int fd, CsvDialect dialect);

  // Cuts the next record out of the file into bounds_ and position_; fields
  // are unescaped in place inside the buffer.
  Scan scan_record();
  // Makes room and reads more bytes; false at the end of the file or on a
  // read failure (io_errno_ set).
  bool refill();
  void ensure_headers();
  Status check_utf8(const CsvRecord& record) const;
  ErrorCode io_failure() const;
  void fill_views(CsvRecord& record) const;

  int fd_ = -1;
  CsvDialect dialect_;
  // Byte classes for the scanning loops (see csv_reader.cpp).
  uint8_t unquoted_class_[256] = {};
  uint8_t quoted_class_[256] = {};
  // The bytes of a non-zero class, each repeated over a word, for the scans
  // that compare many bytes at once.
  std::array<uint64_t, 3> unquoted_patterns_{};
  std::array<uint64_t, 4> quoted_patterns_{};

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t end_ = 0;       // valid bytes in buf_
  size_t pos_ = 0;       // next byte to scan
  size_t rec_start_ = 0; // first byte of the record being scanned
  uint64_t buf_file_offset_ = 0;  // file offset of buf_[0]

  uint64_t line_ = 1;
  uint64_t record_count_ = 0;
  bool cr_pending_ = false;  // the last byte consumed was a CR
  bool eof_ = false;
  int io_errno_ = 0;  // set once a read failed; reading ends there

  // Field bounds of the current record as [begin, end) offsets from
  // rec_start_, in bounds_[0, bound_count_); the vector only grows.
  std::vector<size_t> bounds_;
  size_t bound_count_ = 0;
  CsvPosition position_;

  bool headers_read_ = false;
  std::optional<ErrorCode> header_error_;
  bool header_error_reported_ = false;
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
