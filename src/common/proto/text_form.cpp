/*
 * Builds the display text of value messages by appending to one caller-owned string. Each
 * text_form wrapper starts an empty string and calls the matching append_text_form. Composite
 * values recurse through append_text_form and append_value_vec, so nested vertices, edges, paths
 * and arrays all write into the same buffer. Unset sub-messages print as None through the two
 * *_or_none helpers, and the schema variants go to append_debug_form. data_set_table turns each
 * row value of a DataSetMsg into one of these texts as a TextTable cell, and printstd writes that
 * table to standard output.
 */
#include "common/proto/text_form.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/proto/debug_form.h"
#include "common/util/float_format.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"

namespace velmora::proto {

namespace {

using common::ValueMsg;

template <class Int>
void append_integer(std::string& out, Int value) {
  // 24 bytes hold any 64-bit integer in decimal, which needs at most 20 characters with the sign.
  char buf[24];
  // to_chars writes no terminator, so the returned end pointer marks the length: -42 gives "-42"
  // and end is buf + 3.
  const auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

// Offset of the first byte that does not belong to a valid UTF-8 sequence,
// or npos.
size_t first_invalid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // A length of 0 means the byte at pos does not begin a valid sequence; otherwise the walk
    // skips the whole sequence.
    const size_t len = text::utf8_sequence_length(s, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return std::string_view::npos;
}

// Builds, for example, "...invalid byte at offset 3 of 5" for a 5-byte payload whose fourth byte
// is bad; [[noreturn]] lets the caller skip any fallback after the call.
[[noreturn]] void stop_on_invalid_utf8(std::string_view payload, size_t offset) {
  std::string message = "string value is not valid UTF-8: invalid byte at offset ";
  append_integer(message, offset);
  message += " of ";
  append_integer(message, payload.size());
  stop_process(message);
}

// Presence is passed separately because the getter of an unset message field yields a default
// instance, which would otherwise print as "id: 0, label: ".
void append_vid_or_none(std::string& out, bool present, const common::VidMsg& vid) {
  if (present) {
    append_text_form(out, vid);
  } else {
    out += "None";
  }
}

void append_eid_or_none(std::string& out, bool present, const common::EidMsg& eid) {
  if (present) {
    append_text_form(out, eid);
  } else {
    out += "None";
  }
}

}  // namespace

void append_text_form(std::string& out, const common::VidMsg& vid) {
  out += "id: ";
  append_integer(out, vid.id_int());
  out += ", label: ";
  out += vid.label();
}

void append_text_form(std::string& out, const common::EidMsg& eid) {
  out += "src: [";
  append_vid_or_none(out, eid.has_src_vid(), eid.src_vid());
  out += "], dest: [";
  append_vid_or_none(out, eid.has_dst_vid(), eid.dst_vid());
  out += "], label: ";
  out += eid.label();
  out += ", _rank: ";
  append_integer(out, eid.rank());
}

void append_text_form(std::string& out, const common::PathMsg& path) {
  // The four leading blanks align "Vertex" with the text after "->  " on the step lines. One step
  // gives three lines: the source vertex, "->  Edge   <eid>" and "->  Vertex <vid>".
  out += "    Vertex ";
  append_vid_or_none(out, path.has_src_vid(), path.src_vid());
  for (const common::SubPathMsg& step : path.sub_paths()) {
    out += "\n->  Edge   ";
    append_eid_or_none(out, step.has_eid(), step.eid());
    out += "\n->  Vertex ";
    append_vid_or_none(out, step.has_dst_vid(), step.dst_vid());
  }
}

void append_text_form(std::string& out, const ValueMsg& value) {
  // Each case returns, so exactly one variant is written per value.
  switch (value.object_case()) {
    case ValueMsg::OBJECT_NOT_SET:
      out += "None";
      return;
    case ValueMsg::kValueBool:
      out += value.value_bool() ? "true" : "false";
      return;
    case ValueMsg::kValueStr: {
      const std::string& payload = value.value_str();
      // The UTF-8 check runs over the whole payload before any byte of it is appended.
      const size_t bad = first_invalid_utf8(payload);
      if (bad != std::string_view::npos) stop_on_invalid_utf8(payload, bad);
      out += payload;
      return;
    }
    case ValueMsg::kValueFloat:
      text::append_f32_display(out, value.value_float());
      return;
    case ValueMsg::kValueDouble:
      text::append_f64_display(out, value.value_double());
      return;
    case ValueMsg::kValueI32:
      append_integer(out, value.value_i32());
      return;
    case ValueMsg::kValueI64:
      append_integer(out, value.value_i64());
      return;
    case ValueMsg::kValueU64:
      append_integer(out, value.value_u64());
      return;
    case ValueMsg::kValueU32:
      append_integer(out, value.value_u32());
      return;
    case ValueMsg::kValueArray:
      // Array elements are joined without surrounding brackets, so a nested array reads as a flat
      // comma list.
      append_value_vec(out, value.value_array().value());
      return;
    case ValueMsg::kValueVid:
      append_text_form(out, value.value_vid());
      return;
    case ValueMsg::kValueVertex: {
      const common::VertexMsg& vertex = value.value_vertex();
      out += "vid: [";
      append_vid_or_none(out, vertex.has_vid(), vertex.vid());
      out += "], properties: [";
      append_value_vec(out, vertex.properties());
      out += "]";
      return;
    }
    case ValueMsg::kValueEdge: {
      const common::EdgeMsg& edge = value.value_edge();
      out += "eid: [";
      append_eid_or_none(out, edge.has_eid(), edge.eid());
      out += "], properties: [";
      append_value_vec(out, edge.properties());
      out += "]";
      return;
    }
    case ValueMsg::kValueEid:
      append_text_form(out, value.value_eid());
      return;
    case ValueMsg::kValuePath:
      out += "Path: [\n";
      append_text_form(out, value.value_path());
      out += "\n]";
      return;
    case ValueMsg::kValuePathWithProperty: {
      const common::PathWithProMsg& with = value.value_path_with_property();
      out += "PathWithProperty: [\npath: [\n";
      // This branch tests has_path() inline, because the path is a PathMsg rather than a vid or
      // eid.
      if (with.has_path()) {
        append_text_form(out, with.path());
      } else {
        out += "None";
      }
      out += "\n], \nproperties: [";
      append_value_vec(out, with.properties());
      out += "]\n]";
      return;
    }
    case ValueMsg::kValueGraphSchema:
      // Schema payloads use the multi-line debug layout instead of a hand-written form.
      append_debug_form(out, value.value_graph_schema(), DebugLayout::kMultiLine);
      return;
    case ValueMsg::kValueVertexSchema:
      append_debug_form(out, value.value_vertex_schema(), DebugLayout::kMultiLine);
      return;
    case ValueMsg::kValueEdgeSchema:
      append_debug_form(out, value.value_edge_schema(), DebugLayout::kMultiLine);
      return;
    case ValueMsg::kValueIndexSchema:
      append_debug_form(out, value.value_index_schema(), DebugLayout::kMultiLine);
      return;
    case ValueMsg::kValueVertexTypePair:
      append_debug_form(out, value.value_vertex_type_pair(), DebugLayout::kMultiLine);
      return;
  }
}

std::string text_form(const common::VidMsg& vid) {
  std::string out;
  append_text_form(out, vid);
  return out;
}

std::string text_form(const common::EidMsg& eid) {
  std::string out;
  append_text_form(out, eid);
  return out;
}

std::string text_form(const common::PathMsg& path) {
  std::string out;
  append_text_form(out, path);
  return out;
}

std::string text_form(const ValueMsg& value) {
  std::string out;
  append_text_form(out, value);
  return out;
}

void append_value_vec(std::string& out, const ValueList& values) {
  // The separator goes before every element except the first, so one value gives its text alone
  // and none gives "".
  bool first = true;
  for (const ValueMsg& value : values) {
    if (!first) out += ", ";
    first = false;
    append_text_form(out, value);
  }
}

std::string fmt_value_vec(const ValueList& values) {
  std::string out;
  append_value_vec(out, values);
  return out;
}

TextTable data_set_table(const common::DataSetMsg& data_set, bool with_header) {
  // The mark is matched anywhere in the text, so a string value that only contains it is skipped
  // too.
  static constexpr std::string_view kSkipMark = "#skip";
  TextTable table;
  if (with_header) {
    TableRow title;
    title.reserve(static_cast<size_t>(data_set.header_size()));
    for (const std::string& header : data_set.header()) title.push_back(TableCell{header, 1});
    table.set_title(std::move(title));
  }
  for (const common::ArrayMsg& row : data_set.row()) {
    TableRow cells;
    cells.reserve(static_cast<size_t>(row.value_size()));
    size_t skipped = 0;
    for (const ValueMsg& value : row.value()) {
      // Unset values become "null" cells without resetting `skipped`. For [A, #skip, null, B], the
      // pending count widens the null cell to span 2 when B arrives.
      if (value.object_case() == ValueMsg::OBJECT_NOT_SET) {
        // A null cell leaves the skipped count for the next text cell.
        cells.push_back(TableCell{"null", 1});
        continue;
      }
      std::string cell = text_form(value);
      // A skipped value adds no cell, only a count for the nearest earlier cell.
      if (cell.find(kSkipMark) != std::string::npos) {
        ++skipped;
        continue;
      }
      // For [A, #skip, #skip, B], A is pushed, skipped reaches 2, and at B cell A gets span 3
      // before B is pushed. With no earlier cell, the count waits.
      if (skipped > 0 && !cells.empty()) {
        cells.back().span = skipped + 1;
        skipped = 0;
      }
      cells.push_back(TableCell{std::move(cell), 1});
    }
    // Trailing or still-pending skips widen the row's last cell. For [#skip, A], the count waits
    // until the row ends and then gives A span 2.
    if (skipped > 0 && !cells.empty()) cells.back().span = skipped + 1;
    table.add_row(std::move(cells));
  }
  return table;
}

void printstd(const common::DataSetMsg& data_set, bool with_header) {
  data_set_table(data_set, with_header).print(stdout);
}

}  // namespace velmora::proto
