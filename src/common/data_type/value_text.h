#pragma once

// Text forms of values and graph records, as result tables and messages show
// them to people. Two forms:
//
// Plain form (Value::to_string and to_string of the records), by kind:
//   None, the five schema kinds   null
//   integers                      decimal
//   Boolean                       true / false
//   Float, Double                 shortest digits, never an exponent: 1.5, 2,
//                                 100000000000000000000, 0.0000001, NaN, inf
//   String, Text                  the text as it is
//   Vector                        "[" + the quoted form of fmt_value_vec of
//                                 the elements + "]": ["1, 2"], empty [""]
//   Uuid                          36 characters, lower case, hyphenated
//   Blob                          <inplace blob value>
//   Timestamp, Date, Time,        the number as signed milliseconds, written
//   DateTime                      "%Y-%m-%d %H:%M:%S%.3f", "%Y-%m-%d",
//                                 "%H:%M:%S", "%Y-%m-%dT%H:%M:%S%.3f+0000";
//                                 a number outside 0000-01-01 .. 3000-12-31
//                                 shows as the number itself
//   Json                          compact JSON
//   ArrayF32, ArrayInt32,         "[" + elements joined by ", " + "]", floats
//   ArrayInt64                    as 1.0, 1e-5, 1e16
//   ArrayString                   ["a", "b"]
//   BigDecimal                    plain decimal: -12.50
//   VertexKey                     id: <vid>, partition_id: <p>, type_id: <t>
//   EdgeKey                       src: [<key>], dest: [<key>], type_id: <t>,
//                                 _rank: <signed rank>
//   Vertex                        vid: [<key>], properties: [<values>]
//   Edge                          eid: [<key>], properties: [<values>]
//   Path                          "    vertex <key>", then per step
//                                 "\n->  Edge   <key>\n->  Vertex <key>"
//   PathWithProperty              "PathWithProperty: [\npath: [\n<path>\n],
//                                 \n properties: " + quoted values + "\n]"
//
// Labelled form (Value::fmt_with_label and fmt_with_label of the records):
// type ids become labels, and only these kinds differ from the plain form:
//   Vector                        "[" + labelled elements joined by ", " + "]"
//   VertexKey                     _oid: <vid>, label: <label>
//   EdgeKey                       src: [<key>], dest: [<key>], label: <label>,
//                                 _rank: <signed rank>
//   Vertex, Edge                  as plain, with labelled keys
//   Path                          "Path: [\n    Vertex <key>", the steps as in
//                                 the plain form, then "\n]"
//   PathWithProperty              as plain, with the labelled path
//   Blob                          the inline bytes as text; a locator, or bytes
//                                 that are not valid UTF-8, stop the process
//                                 with a message
// Properties inside records are always in their plain form.
//
// Every form of one value is at most kMaxTextBytes long besides its plain
// texts: a String or Text (or the inline bytes of a labelled Blob) written
// outside any quoted form is given whole and counts nothing. The quoted lists
// of Vector and PathWithProperty grow with every level of nesting (each level
// escapes the quotes and backslashes of the one inside it), so a short,
// deeply nested value could otherwise ask for more memory than exists. A text
// that reaches the bound is cut there, at a character boundary, and ends with
// kCutMark.
//
// Pure functions; safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_type/value.h"

namespace velmora {

inline constexpr size_t kMaxTextBytes = size_t{16} << 20;
inline constexpr std::string_view kCutMark = "...";

// The labelled form of `value` as a printed table shows it: cut, and ended
// by kCutMark, where it reaches `room` bytes in all or `made_room` bytes of
// text besides its plain texts; `made_room` is lowered by the made-up bytes
// that the form used, so that one budget can serve many cells.
std::string fmt_with_label_within(const Value& value, const LabelMap& labels, size_t room, size_t& made_room);

// `text` cut, and ended by kCutMark, where it reaches `room` bytes; never
// inside a character.
std::string cut_text(std::string_view text, size_t room);

// The label of `type_id`, or "None" when the map has none.
std::string_view label_of(const LabelMap& labels, uint16_t type_id);

// The plain forms of `values` joined by ", "; "" for no values.
std::string fmt_value_vec(const std::vector<Value>& values);
// "[" + the labelled forms of `values` joined by ", " + "]".
std::string fmt_value_vec_with_label(const std::vector<Value>& values, const LabelMap& labels);

std::string to_string(const VertexKey& key);
std::string to_string(const EdgeKey& key);
std::string to_string(const Vertex& vertex);
std::string to_string(const Edge& edge);
std::string to_string(const Path& path);
std::string to_string(const PathWithProperty& path);

std::string fmt_with_label(const VertexKey& key, const LabelMap& labels);
std::string fmt_with_label(const EdgeKey& key, const LabelMap& labels);
std::string fmt_with_label(const Vertex& vertex, const LabelMap& labels);
std::string fmt_with_label(const Edge& edge, const LabelMap& labels);
std::string fmt_with_label(const Path& path, const LabelMap& labels);
std::string fmt_with_label(const PathWithProperty& path, const LabelMap& labels);

}  // namespace velmora
