/*
 * Turns each CSV record of one file into a byte key whose unsigned byte order matches the order an
 * SST builder reads. For index files it also produces the rewritten fields to write. create checks
 * the rule against the field count before the private constructor sizes the buffers. make then
 * clears key_ and dispatches on the order: oids come through read_oid, masked to 50 bits, and each
 * is written complemented and big-endian, while index keys come from parse_encoded_key, which
 * appends raw bytes and canonical text in one pass. key_, scratch_, rewritten_ and output_ are
 * reused, so each make overwrites the views the previous call handed out.
 */
#include "tools/zarn_sort/sort_key.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/util/number_parse.h"
#include "common/util/text.h"

namespace velmora::zarn_sort {

namespace {

// Only the low 50 bits of an oid reach the vid (the sequence bits).
constexpr uint64_t kOidMask = (uint64_t{1} << 50) - 1;
// Only the low 48 bits of a rank's magnitude reach combined_rank.
constexpr uint64_t kRankMagnitudeMask = (uint64_t{1} << 48) - 1;

// Writes the word most significant byte first, so comparing keys byte by byte compares the words
// as numbers; for example, 1 becomes 00 00 00 00 00 00 00 01.
void append_word_be(std::string& out, uint64_t word) {
  // On a big-endian host the memcpy already gives this byte order, so only little-endian hosts
  // swap.
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  char b[8];
  std::memcpy(b, &word, 8);
  out.append(b, 8);
}

// The eight rank bytes of a rankable edge key, exactly as the edge builder
// forms them: sign and low 48 bits of the magnitude into combined_rank, then
// the signed rank read back from those bits and complemented.
uint64_t rank_word(int64_t rank) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined: 0 - 2^63 wraps to 2^63 instead of
  // overflowing a signed negate.
  const uint64_t magnitude =
      rank < 0 ? uint64_t{0} - static_cast<uint64_t>(rank) : static_cast<uint64_t>(rank);
  // Bits above 47 are dropped, so 2^48 + 3 and 3 both give m = 3 and the same word.
  const uint64_t m = magnitude & kRankMagnitudeMask;
  // Worked values: rank -5 gives r = 2^64 - 5 and word 4; rank 5 gives word 2^64 - 6; rank 0 gives
  // word 2^64 - 1.
  const uint64_t r = rank < 0 ? uint64_t{0} - m : m;
  return ~r;
}

// Builds the text "field N (what) " followed by the quoted text, the kind of number expected and
// the parser's reason; only the label "rank" is described as signed.
std::string field_error(size_t field, std::string_view what, std::string_view text, const ErrorCode& cause) {
  std::string message = fmt::format("field {} ({}) ", field, what);
  text::append_quoted(message, text);
  message += " is not ";
  message += what == "rank" ? "a signed" : "an unsigned";
  message += " 64-bit decimal number (";
  message += cause.message();
  message += ")";
  return message;
}

// Indexes fields without a bound check; it relies on create having checked the column against the
// field count and on make receiving that many fields.
Result<uint64_t> read_oid(std::span<const std::string_view> fields, size_t field, std::string_view what) {
  Result<uint64_t> oid = number_parse::parse_int<uint64_t>(fields[field]);
  if (!oid.ok()) return Err(ErrorCode::StringParseError(field_error(field, what, fields[field], oid.error())));
  // Oids equal in their low 50 bits give the same key word; for example, 2^50 + 7 reads as 7.
  return *oid & kOidMask;
}

}  // namespace

// Matching is exact and case-sensitive; any other name gives nullopt, which run reports as a usage
// error.
std::optional<SortOrder> parse_sort_order(std::string_view name) {
  if (name == "vertex") return SortOrder::kVertex;
  if (name == "edge-out") return SortOrder::kEdgeOut;
  if (name == "edge-in") return SortOrder::kEdgeIn;
  if (name == "index") return SortOrder::kIndex;
  return std::nullopt;
}

// The size is one 8-byte word for vertices, two or three for edges, and 0 (varying) for index
// keys. Only index files preallocate output_ and rewritten_ends_ to field_count entries, so
// make_index_key can assign by position without growing them.
SortKeyMaker::SortKeyMaker(const SortRule& rule, size_t field_count) : rule_(rule), field_count_(field_count) {
  switch (rule.order) {
    case SortOrder::kVertex:
      fixed_key_size_ = 8;
      break;
    case SortOrder::kEdgeOut:
    case SortOrder::kEdgeIn:
      fixed_key_size_ = rule.rankable ? 24 : 16;
      break;
    case SortOrder::kIndex:
      fixed_key_size_ = 0;
      output_.resize(field_count);
      rewritten_ends_.resize(field_count);
      break;
  }
  key_.reserve(fixed_key_size_ == 0 ? 64 : fixed_key_size_);
}

// Each branch ensures the fields its key maker reads exist: a vertex oid column below the count,
// two oid fields for edges, and at least one key field for an index.
Result<SortKeyMaker> SortKeyMaker::create(const SortRule& rule, size_t field_count) {
  switch (rule.order) {
    case SortOrder::kVertex:
      if (rule.oid_column >= field_count) {
        return Err(ErrorCode::StringParseError(
            fmt::format("the header has {} fields, but the vertex oid is read from field {} (0-based), the last "
                        "of the vertex type's properties",
                        field_count, rule.oid_column)));
      }
      break;
    case SortOrder::kEdgeOut:
    case SortOrder::kEdgeIn:
      if (field_count < 2) {
        return Err(ErrorCode::StringParseError(fmt::format(
            "the header has {} fields, but an edge record holds its source and destination oids in its first two",
            field_count)));
      }
      break;
    case SortOrder::kIndex:
      if (field_count == 0) return Err(ErrorCode::StringParseError("an index record needs a key field"));
      break;
  }
  return SortKeyMaker(rule, field_count);
}

Status SortKeyMaker::make(std::span<const std::string_view> fields) {
  // Every branch appends to key_, so clearing it here keeps the previous record's bytes out.
  key_.clear();
  switch (rule_.order) {
    case SortOrder::kVertex: {
      VELMORA_ASSIGN_OR_RETURN(const uint64_t oid, read_oid(fields, rule_.oid_column, "oid"));
      // Complementing makes larger oids sort first: oid 0 becomes all ones and sorts last.
      append_word_be(key_, ~oid);
      // output_fields_ views the caller's fields, so it is valid only while they are.
      output_fields_ = fields;
      return ok_status();
    }
    case SortOrder::kEdgeOut:
    case SortOrder::kEdgeIn:
      return make_edge_key(fields);
    case SortOrder::kIndex:
      return make_index_key(fields);
  }
  return ok_status();
}

Status SortKeyMaker::make_edge_key(std::span<const std::string_view> fields) {
  // Both oids are read before anything is appended, so an oid failure leaves key_ empty; a rank
  // failure leaves the two oid words in it.
  VELMORA_ASSIGN_OR_RETURN(const uint64_t src, read_oid(fields, 0, "source oid"));
  VELMORA_ASSIGN_OR_RETURN(const uint64_t dst, read_oid(fields, 1, "destination oid"));
  // An in-edge key starts with the destination vertex.
  const bool in_edge = rule_.order == SortOrder::kEdgeIn;
  // For an in-edge the destination comes first; for an out-edge the source does.
  append_word_be(key_, ~(in_edge ? dst : src));
  append_word_be(key_, ~(in_edge ? src : dst));
  if (rule_.rankable) {
    const size_t last = fields.size() - 1;
    Result<int64_t> rank = number_parse::parse_int<int64_t>(fields[last]);
    if (!rank.ok()) return Err(ErrorCode::StringParseError(field_error(last, "rank", fields[last], rank.error())));
    append_word_be(key_, rank_word(*rank));
  }
  output_fields_ = fields;
  return ok_status();
}

Status SortKeyMaker::make_index_key(std::span<const std::string_view> fields) {
  // With two or more fields the last one is the _oid, kept as it is.
  const size_t key_fields = field_count_ == 1 ? 1 : field_count_ - 1;
  rewritten_.clear();
  for (size_t i = 0; i < key_fields; ++i) {
    // Only the first field's bytes are the key; those of the others are
    // checked and dropped.
    std::string& bytes = i == 0 ? key_ : scratch_;
    // Cleared on every pass so that scratch_ never grows across fields, since its bytes are
    // discarded.
    scratch_.clear();
    if (!parse_encoded_key(fields[i], bytes, rewritten_)) {
      std::string message = fmt::format("key field {} ", i);
      text::append_quoted(message, fields[i]);
      message += " is not a list of decimal byte values (0 to 255) joined by commas";
      return Err(ErrorCode::StringParseError(std::move(message)));
    }
    // rewritten_ends_[i] is the end offset of field i's canonical text in rewritten_.
    rewritten_ends_[i] = rewritten_.size();
  }
  // Views are taken only after all appends, because appending to rewritten_ may reallocate and
  // invalidate earlier views. For example, "0, 7" and "12" give "0,712" with ends {3,5}, which
  // yields the views "0,7" and "12".
  size_t start = 0;
  for (size_t i = 0; i < key_fields; ++i) {
    output_[i] = std::string_view(rewritten_).substr(start, rewritten_ends_[i] - start);
    start = rewritten_ends_[i];
  }
  // The trailing _oid field passes through as a view into the caller's record.
  for (size_t i = key_fields; i < field_count_; ++i) output_[i] = fields[i];
  // output_ is a member, so this span stays valid until the next make.
  output_fields_ = output_;
  return ok_status();
}

// For example, 3 fields give "index_key", "index_key_2" and "_oid", while 0 or 1 fields give
// "index_key" alone.
std::vector<std::string> SortKeyMaker::index_header(size_t field_count) {
  std::vector<std::string> header{"index_key"};
  if (field_count <= 1) return header;
  for (size_t i = 2; i < field_count; ++i) header.push_back(fmt::format("index_key_{}", i));
  header.push_back("_oid");
  return header;
}

bool parse_encoded_key(std::string_view text, std::string& bytes, std::string& canonical) {
  const size_t n = text.size();
  const size_t bytes_at = bytes.size();
  const size_t canonical_at = canonical.size();
  // Room for the most the text can give: a byte per digit, and never more
  // rewritten text than there is text; cut back to what was written.
  bytes.resize(bytes_at + n);
  canonical.resize(canonical_at + n);
  char* b = bytes.data() + bytes_at;
  char* c = canonical.data() + canonical_at;
  size_t i = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      while (i < n && text[i] == ' ') ++i;
      // A trailing blank or comma is rejected here: after skipping blanks, either the text has
      // ended or no comma follows, so "1, 2 " and "1,2," both fail.
      if (i == n || text[i] != ',') return false;
      ++i;
      while (i < n && text[i] == ' ') ++i;
      *c++ = ',';
    }
    const size_t start = i;
    unsigned value = 0;
    // Up to four digits are read so that a fourth one is seen and rejected without overflowing
    // value; "0255" fails even though its value is 255.
    while (i < n && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    // Empty text, a leading blank or a value such as 256 ends here with false.
    if (digits == 0 || digits > 3 || value > 255) return false;
    *b++ = static_cast<char>(static_cast<uint8_t>(value));
    // No leading zeros in the rewritten form: "007" becomes "7".
    if (value >= 100) *c++ = static_cast<char>('0' + value / 100);
    // For example, 120 writes '1', '2', '0', and 7 read from "007" writes only '7'.
    if (value >= 10) *c++ = static_cast<char>('0' + value / 10 % 10);
    *c++ = static_cast<char>('0' + value % 10);
    // The loop ends only when the text ends right after a number.
    if (i == n) break;
  }
  // On success both strings are cut back to what was written; after a false return they keep the
  // enlarged size.
  bytes.resize(static_cast<size_t>(b - bytes.data()));
  canonical.resize(static_cast<size_t>(c - canonical.data()));
  return true;
}

}  // namespace velmora::zarn_sort
