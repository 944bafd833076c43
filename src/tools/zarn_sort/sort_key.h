#pragma once

// Sort keys: for every order the SST builders read their input in, a byte
// string per record whose ascending unsigned byte order (a proper prefix
// first) is that order.
//
//   order     key bytes (each word 8 bytes big-endian)
//   vertex    NOT (oid & (2^50 - 1))
//   edge-out  NOT (src & (2^50 - 1)) | NOT (dst & (2^50 - 1)) [| rank word]
//   edge-in   NOT (dst & (2^50 - 1)) | NOT (src & (2^50 - 1)) [| rank word]
//   index     the bytes of the first field, a list of decimal byte values
//
// The rank word is NOT r, r = -m for a negative rank and m otherwise, m the
// low 48 bits of the rank's magnitude: the last eight bytes of a rankable
// edge key. Within one file the other bytes of the builders' keys (graph id,
// partition, key kind, type ids) are the same for every row, so these keys
// sort exactly as the builders' keys must ascend.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/result.h"

namespace velmora::zarn_sort {

enum class SortOrder : uint8_t {
  kVertex,   // vertex files: by decreasing oid
  kEdgeOut,  // "out" edge files: by source, then destination, then rank
  kEdgeIn,   // "in" edge files: by destination, then source, then rank
  kIndex,    // encoded index files: by the key bytes of the first field
};

// "vertex", "edge-out", "edge-in" or "index".
std::optional<SortOrder> parse_sort_order(std::string_view name);

struct SortRule {
  SortOrder order = SortOrder::kVertex;
  // Vertex files: the 0-based field the vertex builder reads the oid from
  // (the vertex type's property count minus one).
  size_t oid_column = 0;
  // Edge files: whether the last field is the rank.
  bool rankable = false;
};

// Makes the key of each record of one file and, for index files, the fields
// it is written out with. Not thread-safe; one per file. After a warm-up
// record it allocates nothing.
class SortKeyMaker {
 public:
  // Checks `rule` against the file's field count (that of the header, or of
  // the first record for an index file, which has no header). Fails with
  // StringParseError naming what the count cannot hold.
  static Result<SortKeyMaker> create(const SortRule& rule, size_t field_count);

  // The key size of every record, or 0 when keys differ in size (index).
  size_t fixed_key_size() const { return fixed_key_size_; }

  // Makes the key of `fields`, which must have the file's field count; the
  // views of key() and output_fields() stay valid until the next call.
  // Fails with StringParseError naming the field and quoting its text: an
  // oid that is not an unsigned 64-bit decimal number, a rank that is not a
  // signed one, a key field that is not a list of byte values.
  Status make(std::span<const std::string_view> fields);

  std::string_view key() const { return key_; }
  // The fields to write: the record's own for vertex and edge files; for
  // index files every key field rewritten without blanks ("0,0,7") and the
  // last field of a record of two or more (the _oid) as it is.
  std::span<const std::string_view> output_fields() const { return output_fields_; }

  // The header of the output: the input's for vertex and edge files; for an
  // index file "index_key" alone (one field), else "index_key",
  // "index_key_2", ... "index_key_<n-1>" and "_oid".
  static std::vector<std::string> index_header(size_t field_count);

 private:
  explicit SortKeyMaker(const SortRule& rule, size_t field_count);

  Status make_edge_key(std::span<const std::string_view> fields);
  Status make_index_key(std::span<const std::string_view> fields);

  SortRule rule_;
  size_t field_count_ = 0;
  size_t fixed_key_size_ = 0;
  std::string key_;
  std::string scratch_;
  std::string rewritten_;  // the rewritten key fields, back to back
  std::vector<size_t> rewritten_ends_;
  std::vector<std::string_view> output_;  // index files: the fields to write
  std::span<const std::string_view> output_fields_;
};

// Reads an encoded index key field: numbers of one to three digits, each at
// most 255, joined by "," with any blanks around it ("0, 0, 7"). Appends the
// bytes to `bytes` and the numbers joined by a bare "," to `canonical`;
// false for any other text (both then hold something unspecified).
bool parse_encoded_key(std::string_view text, std::string& bytes, std::string& canonical);

}  // namespace velmora::zarn_sort
