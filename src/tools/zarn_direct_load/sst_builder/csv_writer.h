#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error/result.h"
#include "tools/zarn_direct_load/sst_builder/csv_reader.h"

namespace velmora::zarn_direct_load {

// Encodes CSV records in the writer's settings: a field is enclosed in the
// quote byte only when it holds the delimiter, the quote byte, CR or LF, or
// when it is the only field of its record and empty (a bare empty line would
// read as no record at all). Inside a quoted field the quote byte is written
// twice, and so is the escape byte (unless it is the quote byte), which the
// reader would otherwise drop there; outside quotes the escape byte is
// ordinary and written once. Every record ends with LF.
//
// Immutable after construction; safe to share between threads.
class CsvRecordEncoder {
 public:
  explicit CsvRecordEncoder(CsvDialect dialect);

  // Appends the encoded record to `out`.
  template <class Field>
  void append_encoded(std::span<const Field> fields, std::string& out) const;

  // Appends one field of a record of `field_count` fields as append_encoded
  // writes it, without the delimiter before it or the record's end.
  void append_field(std::string_view field, size_t field_count, std::string& out) const;

  // How this dialect encodes a byte list: two or more decimal numbers
  // (0-255) joined by ", ". kQuoted: as it is between two quote bytes (the
  // delimiter is "," or " "); kBare: as it is; kAsAnyField: the dialect gives
  // one of the list's bytes a role (quote, escape, or a digit as delimiter),
  // so only append_field knows.
  enum class ByteListForm : uint8_t { kBare, kQuoted, kAsAnyField };
  ByteListForm byte_list_form() const;

  char delimiter() const { return static_cast<char>(dialect_.delimiter); }
  char quote() const { return static_cast<char>(dialect_.quote); }

 private:
  bool must_quote(std::string_view field, size_t field_count) const;
  bool holds_special(std::string_view field) const;
  bool matches_special(uint64_t word) const;
  // The first position from `from` on of a byte written twice inside quotes,
  // or the field's size.
  size_t find_doubled(std::string_view field, size_t from) const;

  CsvDialect dialect_;
  bool special_[256] = {};  // bytes that force quoting
  // The four bytes that force quoting, each repeated over a word.
  uint64_t special_words_[4] = {};
  uint64_t filler_word_ = 0;  // a byte that forces no quoting, over a word
  int escape_in_quotes_ = -1;  // the byte doubled inside quotes besides the quote, or -1
  uint64_t quote_word_ = 0;    // the quote byte over a word
  uint64_t escape_word_ = 0;   // the escape byte doubled inside quotes over a word, or quote_word_
};

// Writes CSV records, encoded by CsvRecordEncoder, through an 8192-byte
// buffer. Every record must have as many fields as the first one written; no
// header is written. A record goes to the buffer whole or not at all.
//
// Movable, not copyable, not thread-safe. The destructor flushes and ignores
// the outcome; callers that care call flush() first.
class CsvWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Creates the file (an existing one is truncated). Fails with IoError whose
  // message is the operating system's text, for example
  // "Permission denied (os error 13)".
  static Result<CsvWriter> create(const std::filesystem::path& path, CsvDialect dialect);

  CsvWriter(CsvWriter&& other) noexcept;
  CsvWriter& operator=(CsvWriter&& other) noexcept;
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  ~CsvWriter();

  // Writes one record. Fails, writing nothing of the record, with
  // StringParseError when its field count differs from the first record's
  // ("CSV error: found record with 3 fields, but the previous record has 2
  // fields"), or with IoError when the buffer cannot be emptied; the writer
  // stays usable either way.
  Status write_record(std::span<const std::string_view> fields);
  Status write_record(std::span<const std::string> fields);
  Status write_record(std::initializer_list<std::string_view> fields) {
    return write_record(std::span<const std::string_view>(fields.begin(), fields.size()));
  }

  // Writes bytes that are whole records encoded by an encoder of the same
  // dialect, as they are. Their field count is the caller's to keep. Fails
  // with IoError when the buffer cannot be emptied.
  Status write_encoded(std::string_view records);

  // The encoder of this writer's dialect.
  const CsvRecordEncoder& encoder() const { return encoder_; }

  // Writes out the buffer. Fails with IoError; what could not be written
  // stays in the buffer.
  Status flush();

 private:
  CsvWriter(int fd, CsvDialect dialect);

  template <class Field>
  Status write_fields(std::span<const Field> fields);
  Status write_all(const char* data, size_t size);

  int fd_ = -1;
  CsvRecordEncoder encoder_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  std::string record_;  // the record being written, encoded
  bool have_count_ = false;
  size_t field_count_ = 0;
};

}  // namespace velmora::zarn_direct_load
