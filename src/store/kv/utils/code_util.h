#pragma once

// The storage codec of the database server: property records (the value of
// every vertex and edge entry) and order-preserving index keys. The layouts
// are described in code_util.cpp. Every function is pure and may be called
// from any number of threads at once.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/data_type/value.h"
#include "common/error/result.h"
#include "store/kv/utils/coding.h"
#include "store/kv/utils/null_index_map.h"

namespace velmora::kv {

struct PartsSource;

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

  // One record's values given without Values, for a caller that reads them
  // from text itself: position i holds its planned kind or None. A number
  // is the value's fixed entry as an integer: a Byte or Boolean (0 or 1)
  // as it is, an Int32 or Int64 in two's complement, a Float or Double as
  // its bits, a time kind as its time number. A String or Text is a view
  // of its bytes, which must outlive append_parts. Every position starts
  // as the number 0; what a position was given stays until it is given
  // again, so a caller sets every position of every record.
  class Parts {
   public:
    explicit Parts(const RecordLayout& layout) : slots_(layout.positions_.size()) {}

    void set_null(size_t i) { setter().set_null(i); }
    void set_number(size_t i, uint64_t number) { setter().set_number(i, number); }
    void set_bytes(size_t i, std::string_view bytes) { setter().set_bytes(i, bytes); }

   private:
    struct Slot {
      const uint8_t* bytes;
      uint64_t number;  // or the length of `bytes`
      bool null;
    };

   public:
    // The same setters on the positions as a plain array, for a loop that
    // sets a whole record: a store through a slot may alias any pointer, so
    // the vector's own would be loaded again after each one. Valid while the
    // Parts lives.
    class Setter {
     public:
      void set_null(size_t i) const { slots_[i] = {nullptr, 0, true}; }
      void set_number(size_t i, uint64_t number) const { slots_[i] = {nullptr, number, false}; }
      void set_bytes(size_t i, std::string_view bytes) const {
        slots_[i] = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false};
      }

     private:
      friend class Parts;
      explicit Setter(Slot* slots) : slots_(slots) {}
      Slot* slots_;
    };
    Setter setter() { return Setter(slots_.data()); }

   private:
    friend class RecordLayout;
    friend struct PartsSource;
    std::vector<Slot> slots_;
  };

  // Whether append_parts can write this layout's records: every kind is
  // planned, and none is a Uuid (which Parts cannot hold).
  bool takes_parts() const { return takes_parts_; }

  // Appends the record that encode_into gives for the same values. False,
  // with `out` as it was, when the parts are not of this layout, when this
  // layout does not take parts, when a None has no null bit or when the
  // variable bytes pass 32 bits: encode_into on Values then has the
  // verdict on the row.
  bool append_parts(Bytes& out, uint32_t data_version, const Parts& parts) const;

  // The same record written at the start of `scratch`, which is grown when
  // it is too small and otherwise only written over, never cleared: a row
  // loop that reuses one scratch buffer pays for no zeroing. The record is
  // the span returned, valid until `scratch` changes; an empty span (a record
  // always holds its version) where append_parts would return false, with
  // `scratch` then as it was.
  std::span<const uint8_t> write_parts(Bytes& scratch, uint32_t data_version, const Parts& parts) const;

  // For a caller that sizes each record as it sets its parts, which saves
  // write_parts its sizing pass: a position's fixed width and whether it has
  // a null bit.
  size_t fixed_width(size_t i) const { return positions_[i].fixed_width; }
  bool has_null_bit(size_t i) const { return positions_[i].null_bit != NullIndexMap::kNoSlot; }

  // write_parts for such a record: `variable` is the sum of the byte lengths
  // of its String and Text positions that are not null, and `nulled` the sum
  // of the fixed widths of its null positions, every one of which has a null
  // bit. Refused, as by write_parts, when the variable bytes pass 32 bits.
  std::span<const uint8_t> write_sized_parts(Bytes& scratch, uint32_t data_version, const Parts& parts,
                                             size_t variable, size_t nulled) const;

 private:
  // How a position's fixed entry is stored.
  enum class Form : uint8_t { kByte, kLittle32, kLittle64, kBig64, kUuid, kVariable };

  struct Position {
    Value::Kind kind;
    uint8_t fixed_width;
    Form form;
    uint32_t null_bit;  // NullIndexMap::kNoSlot for none
  };

  friend struct PartsSource;

  static constexpr size_t kRefused = static_cast<size_t>(-1);

  // The record's size, or kRefused for a record this layout cannot write.
  template <class Source>
  size_t record_size(const Source& source) const;
  template <class Source>
  void fill_record(uint8_t* base, size_t size, uint32_t data_version, const Source& source) const;
  template <class Source>
  bool write_record(Bytes& out, uint32_t data_version, const Source& source) const;
  // Writes a record of `size` bytes, sized by the caller, at the start of
  // `scratch`.
  std::span<const uint8_t> write_parts_at(Bytes& scratch, uint32_t data_version, const PartsSource& source,
                                          size_t size) const;

  std::vector<Position> positions_;
  NullIndexMap nullable_;
  size_t all_fixed_ = 0;  // the fixed area with no value None
  bool planned_ = true;   // every kind of a known size
  bool takes_parts_ = true;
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
