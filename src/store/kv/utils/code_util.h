#pragma once

// The storage codec of the database server: property records (the value of
// every vertex and edge entry) and order-preserving index keys. The layouts
// are described in code_util.cpp. Every function is pure and may be called
// from any number of threads at once.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/data_type/value.h"
#include "common/error/result.h"
#include "store/kv/utils/coding.h"
#include "store/kv/utils/null_index_map.h"

namespace velmora::kv {

// Property record
// ---------------
// Appends the record of `values` to `out`: `data_version`, the null bitmap
// numbered by `nullable`, the fixed area and the variable area. `out` is the
// caller's buffer, reused from row to row; the record starts at its old end.
//
// Fails with EncodeFail, leaving `out` as it was, when
// - a value is None at a position that has no bit in `nullable` (writing
//   nothing for it would shift every later field of the record);
// - `nullable` gives a bit outside its bitmap (ceil(entries / 8) bytes);
// - a variable value's length or offset does not fit 32 bits;
// - a Blob is a Locator, which has no bytes to store.
// With trace logging on for target "store", logs the record in hex.
Status encode_value_into(Bytes& out, uint32_t data_version, std::span<const Value> values,
                         const NullIndexMap& nullable);

// The record in a buffer of its own.
Result<Bytes> encode_value(uint32_t data_version, std::span<const Value> values,
                           const NullIndexMap& nullable);

// The record layout of a fixed list of value kinds, worked out once for the
// many records of one schema: the width of every fixed entry and which
// values are variable. encode_into gives exactly what encode_value_into
// gives for the same values and map, failures included; its own work is one
// pass to size the record and one to fill it, and it applies to a record
// whose every value has its planned kind or is None, for kinds of a known
// size (the numbers, Boolean, the time kinds, Uuid, String and Text). Any
// other record goes through encode_value_into. Immutable after construction;
// safe to share between threads.
class RecordLayout {
 public:
  // kinds[i] is the kind of values[i] when it is not None; None for a
  // position whose kind is not known in advance.
  RecordLayout(std::vector<Value::Kind> kinds, NullIndexMap nullable);

  Status encode_into(Bytes& out, uint32_t data_version, std::span<const Value> values) const;

  // How a position's fixed entry is stored: one byte (Byte, Boolean), four
  // or eight bytes little-endian (the other numbers, a Float or Double as
  // its bits), eight bytes big-endian (the time kinds), a Uuid, or the
  // offset and length of variable bytes (String, Text).
  enum class Form : uint8_t { kByte, kLittle32, kLittle64, kBig64, kUuid, kVariable };

  Form form(size_t i) const { return positions_[i].form; }
  // The null bit of position i, or NullIndexMap::kNoSlot.
  uint32_t null_bit(size_t i) const { return positions_[i].null_bit; }

  // Whether a Writer can write this layout's records: every kind is
  // planned, and none is a Uuid.
  bool takes_writer() const { return takes_writer_; }

  // One record written position by position, in order, for a caller that
  // reads each value from text itself: each fixed entry goes into the
  // caller's scratch buffer as soon as its value is known, and the variable
  // bytes follow in finish. The bytes are those encode_into gives for the
  // same values. Every position is given, in order, each in its own form
  // (or as a null): a number in the put of its position's form (a Byte or
  // Boolean 0 or 1, an integer in two's complement, a Float or Double as its
  // bits, a time kind as its time number), a String or Text as a view of its
  // bytes, which must outlive finish.
  //
  // One writer per record, meant to be a local of the row loop, where its
  // members stay in registers: a store through a byte pointer may alias any
  // object whose address has been taken.
  class Writer {
   public:
    // `scratch` is grown to hold the fixed part of any record of `layout`,
    // and otherwise only written over, never cleared: a row loop that reuses
    // one scratch buffer pays for no zeroing. `strings` has room for one view
    // per String and Text position.
    Writer(const RecordLayout& layout, Bytes& scratch, std::string_view* strings, uint32_t data_version)
        : scratch_(&scratch), bitmap_bytes_(layout.nullable_.bitmap_bytes()), strings_(strings) {
      const size_t fixed_part = 4 + bitmap_bytes_ + layout.all_fixed_;
      if (scratch.size() < fixed_part) scratch.resize(fixed_part);
      uint8_t* const base = scratch.data();
      store_fixed32_le(base, data_version);
      bitmap_ = base + 4;
      cursor_ = bitmap_ + bitmap_bytes_;
      // Up to eight nullable properties, the usual case, need one byte.
      if (bitmap_bytes_ == 1) {
        bitmap_[0] = 0;
      } else if (bitmap_bytes_ != 0) {
        std::memset(bitmap_, 0, bitmap_bytes_);
      }
    }

    void put_byte(uint8_t n) { *cursor_++ = n; }
    void put_little32(uint32_t n) {
      store_fixed32_le(cursor_, n);
      cursor_ += 4;
    }
    void put_little64(uint64_t n) {
      store_fixed64_le(cursor_, n);
      cursor_ += 8;
    }
    void put_big64(uint64_t n) {
      store_fixed64_be(cursor_, n);
      cursor_ += 8;
    }
    // Past 32 bits of variable bytes in all, finish refuses the record; the
    // entry here is then never read.
    void put_bytes(std::string_view bytes) {
      store_fixed32_le(cursor_, static_cast<uint32_t>(variable_));
      store_fixed32_le(cursor_ + 4, static_cast<uint32_t>(bytes.size()));
      cursor_ += 8;
      variable_ += bytes.size();
      strings_[string_count_++] = bytes;
    }
    // A null drops its position's fixed entry and sets its bit, which must
    // be a bit of the layout (see refuse).
    void put_null(uint32_t bit) { bitmap_[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8)); }
    // The record is one the writer cannot give (a null at a position without
    // a bit): finish then refuses it, and encode_into has the verdict.
    void refuse() { refused_ = true; }

    // The record, at the start of the scratch buffer and valid until that
    // changes; empty (a record always holds its version) when refused or
    // when the variable bytes pass 32 bits. The writer is then done.
    std::span<const uint8_t> finish();

   private:
    Bytes* scratch_;
    size_t bitmap_bytes_;
    std::string_view* strings_;
    uint8_t* bitmap_;
    uint8_t* cursor_;
    size_t variable_ = 0;
    size_t string_count_ = 0;
    bool refused_ = false;
  };

 private:
  struct Position {
    Value::Kind kind;
    uint8_t fixed_width;
    Form form;
    uint32_t null_bit;  // NullIndexMap::kNoSlot for none
  };

  static constexpr size_t kRefused = static_cast<size_t>(-1);

  // The record's size, or kRefused for a record this layout cannot write.
  template <class Source>
  size_t record_size(const Source& source) const;
  template <class Source>
  void fill_record(uint8_t* base, size_t size, uint32_t data_version, const Source& source) const;
  template <class Source>
  bool write_record(Bytes& out, uint32_t data_version, const Source& source) const;

  std::vector<Position> positions_;
  NullIndexMap nullable_;
  size_t all_fixed_ = 0;  // the fixed area with no value None
  bool planned_ = true;   // every kind of a known size
  bool takes_writer_ = true;
};

// Index binary
// ------------
// The two parts of the order-preserving encoding of a list of values.
struct IndexBinary {
  Bytes data;    // the values' encodings, in list order
  Bytes suffix;  // one length entry per variable-length value, last value first

  friend bool operator==(const IndexBinary& a, const IndexBinary& b) = default;
};

// Appends the encoding of `values` to `data` and its length suffix to
// `suffix`. Encodable: Boolean, Int64, Int32, UInt64, UInt32, Float, Double,
// Timestamp, String, Json, ArrayF32. At the first other value, logs an ERROR
// for target "store" and fails with UnsupportedIndexValueType carrying the
// value's debug form; a length that does not fit 32 bits fails with
// EncodeFail. On failure both buffers are left as they were.
Status encode_index_binary_into(Bytes& data, Bytes& suffix, std::span<const Value> values);

Result<IndexBinary> encode_index_binary(std::span<const Value> values);

// Index key
// ---------
// Appends the index key to `out`: `graph_id` (4 bytes big-endian), the
// `partition` byte, the `key_kind` byte, `index_id` (2 bytes big-endian), the
// index binary data of `values`, then its length suffix. The errors of
// encode_index_binary_into, with `out` left as it was. Callers may append
// further bytes after the key.
Status encode_unique_index_scan_prefix_into(Bytes& out, uint32_t graph_id, uint8_t partition,
                                            uint8_t key_kind, uint16_t index_id,
                                            std::span<const Value> values);

Result<Bytes> encode_unique_index_scan_prefix(uint32_t graph_id, uint8_t partition, uint8_t key_kind,
                                              uint16_t index_id, std::span<const Value> values);

}  // namespace velmora::kv
