#pragma once

#include <cstdint>
#include <vector>

#include "common/data_type/extend_types.h"
#include "common/data_type/json_value.h"
#include "common/data_type/msgpack/reader.h"
#include "common/data_type/value.h"
#include "common/error/result.h"

// Readers of the value model in its MessagePack form.
//
// Value is an externally tagged enumeration of its 35 kinds (index = the
// Value::Kind order, names as Value::kind_name): a one-entry map from the
// variant to its payload, or for None alone also the bare name or index.
// Payloads: the scalars by the rules of rules.h (Byte u8, Int64 i64, ...,
// the four time kinds u64 as sent); String and Text a text; Vector a list of
// values; VertexKey the vid as a bare u64; the graph records as records; Uuid
// a binary of 16 bytes; Blob the enumeration {Inline: [bytes], Locator:
// BlobLocator}; Json a text holding one JSON document; the typed arrays the
// record ArrayValue {vals}; ArrayString a list of texts; the schema kinds the
// message readers of message_reader.h; BigDecimal an integer, a float or a
// decimal text.
//
// Records, no field optional (positions in this order):
//   Vertex            vid (u64), properties (values)
//   Edge              edge_id (EdgeKey), properties (values)
//   EdgeKey           src_vertex_key (u64), dst_vertex_key (u64), combined_rank (i64)
//   Path              source_vertex_id (u64), sub_paths (SubPath list)
//   SubPath           eid (EdgeKey), dst_vid (u64)
//   PathWithProperty  path (Path), properties (values)
//   ArrayValue        vals
//   BlobLocator       guid (u64)
//
// Each reader starts at the first byte of a value and leaves the reader just
// behind it; a failure is a decoding error (reader.h) and nothing partly read
// is kept. A JSON text that is not one document fails as a payload error
// carrying the JSON reader's message; a decimal text whose plain form would be
// longer than BigDecimalValue::kMaxPlainDigits fails as a payload error too,
// so that one value cannot claim unbounded memory. Values nest only as deep as
// the reader's nesting limit; each level costs a few small stack frames.
// Thread-safe: the readers keep no state of their own.

namespace velmora::msgpack {

Result<Value> read_value(Reader& r);
// A list of values, appended to `out`.
Status read_value_list(Reader& r, std::vector<Value>& out);

Result<VertexKey> read_vertex_key(Reader& r);
Result<Vertex> read_vertex(Reader& r);
Result<EdgeKey> read_edge_key(Reader& r);
Result<Edge> read_edge(Reader& r);
Result<SubPath> read_sub_path(Reader& r);
Result<Path> read_path(Reader& r);
Result<PathWithProperty> read_path_with_property(Reader& r);

Result<ArrayValue<float>> read_array_f32(Reader& r);
Result<ArrayValue<int32_t>> read_array_int32(Reader& r);
Result<ArrayValue<int64_t>> read_array_int64(Reader& r);
Result<StringArrayValue> read_string_array(Reader& r);

Result<BlobValue> read_blob_value(Reader& r);
Result<InlineBlobValue> read_inline_blob(Reader& r);
Result<BlobLocator> read_blob_locator(Reader& r);

// A binary of exactly 16 bytes (or a string of 16 bytes that are not valid
// UTF-8), most significant byte first. Another length fails with the payload
// error "UUID parsing failed: invalid length: expected 16 bytes, found <n>";
// a UTF-8 string (the UUID's text form included) with the invalid-type error
// expecting "bytes".
Result<UuidValue> read_uuid(Reader& r);

// An integer (exact, scale 0), a float (its shortest decimal digits; a float
// 32 by its own shortest digits, not those of its widened double), or decimal
// text: optional sign, digits with an optional point, optional exponent.
// NaN, infinities and bad text fail with a payload error; other kinds with the
// invalid-type error expecting "a number or formatted decimal string".
Result<BigDecimalValue> read_big_decimal(Reader& r);

Result<JsonValue> read_json(Reader& r);

}  // namespace velmora::msgpack
