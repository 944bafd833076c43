#pragma once

// The storage codec of the database server: property records (the value of
// every vertex and edge entry) and order-preserving index keys. The layouts
// are described in code_util.cpp. Every function is pure and may be called
// from any number of threads at once.

#include <cstdint>
#include <span>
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

 private:
  struct Position {
    Value::Kind kind;
    uint8_t fixed_width;
    bool variable;  // String or Text
  };

  std::vector<Position> positions_;
  NullIndexMap nullable_;
  size_t all_fixed_ = 0;  // the fixed area with no value None
  bool planned_ = true;   // every kind of a known size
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
