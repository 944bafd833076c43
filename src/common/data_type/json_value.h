#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/result.h"

namespace velmora {

// A JSON document. Object members keep the order in which they were read; a
// member name given twice keeps its first place and takes the later value.
// Numbers are held as unsigned 64-bit, signed 64-bit or double, as the reader
// classifies them. Documents are made only by the reader, so every document
// is at most kMaxDepth levels deep and serialises.
class JsonValue {
 public:
  using Document = nlohmann::ordered_json;

  // Arrays and objects nested deeper than this are refused: the writers and
  // the debug form recurse, and a worker thread's stack must not run out.
  static constexpr int kMaxDepth = 128;

  JsonValue() = default;  // null

  // Parses one JSON document; blanks around it are allowed, anything else
  // after it is not. Fails with InvalidJSON: "Json parse fail for <text> with
  // err:<reader's description, with line and column>".
  static Result<JsonValue> create(std::string_view text);

  // Compact JSON text (no blanks between tokens), members in stored order.
  // Integers in decimal; other numbers in the shortest digits that read back
  // as the same double, laid out as: digits with ".0" for whole values below
  // 1e16 (100.0), plain decimals from 1e-5 up (0.00001), exponent form
  // otherwise (1e16, 1.5e-7, 1.2345e20), never a '+' or leading zero in the
  // exponent. Strings are written as UTF-8 with '"', '\\' and control
  // characters escaped (\b \f \n \r \t, others \u00xx).
  Result<std::vector<uint8_t>> to_vec() const;
  // Appends the same text to `out`.
  void append_compact(std::string& out) const;
  void append_compact(std::vector<uint8_t>& out) const;

  const Document& document() const { return doc_; }

  // JsonValue(Object {"a": Number(1), "b": Array [String("x"), Null]})
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.doc_ == b.doc_; }

 private:
  explicit JsonValue(Document doc) : doc_(std::move(doc)) {}

  Document doc_;
};

// JSON reading or writing failed: MarshalError with the error's own text.
ErrorCode from_json_error(const nlohmann::json::exception& e);

}  // namespace velmora
