#include "common/data_type/value_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "common/data_type/json_value.h"
#include "common/util/float_format.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"

namespace velmora {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters that the quoted form keeps as they are, for the fast path.
bool is_plain_ascii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// 2^k, saturated far above any room a text can have.
uint64_t pow2(size_t k) { return k >= 62 ? uint64_t{1} << 62 : uint64_t{1} << k; }

// The text under construction with the room it has left, and the number of
// quoted forms that enclose the writing position. Text written at depth d
// lands escaped d times, computed per character rather than level by level:
// once escaped, a character is an escape sequence of a backslash and a tail
// that further levels leave alone ('\"' and '\\' aside), so only its run of
// backslashes grows, doubling with each level. That keeps the work linear in
// what is written, however deep the quoting.
//
// Two rooms bound the text: `room` all of it, `made_room` what the writers
// make up, that is everything but the plain texts (String and Text payloads,
// and inline blob bytes, written outside any quoted form), whose length is
// the value's own. Once a room runs out the sink is full: it keeps what
// fitted (never half a character) and drops everything after, and the
// writers stop descending into the value.
class Sink {
 public:
  Sink(std::string& out, size_t room, size_t made_room)
      : out_(out), start_(out.size()), room_(room), made_room_(made_room) {}

  bool full() const { return full_; }
  // Bytes written so far that were not plain texts.
  size_t made() const { return out_.size() - start_ - plain_; }

  // A plain text: the bytes of a value as they are.
  void append_text(std::string_view s) {
    if (full_) return;
    if (depth_ > 0) {
      append(s);
      return;
    }
    const size_t before = out_.size();
    append_cut(s, room_ - (out_.size() - start_));
    plain_ += out_.size() - before;
  }

  // Everything written between the two lands in one more quoted form.
  void open_quote() {
    append("\"");
    ++depth_;
  }
  void close_quote() {
    --depth_;
    append("\"");
  }

  void append(std::string_view s) {
    if (depth_ == 0) {
      append_raw(s);
    } else {
      append_escaped(s);
    }
  }

  template <class Int>
  void number(Int v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
    append(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

 private:
  // Room for made-up text.
  size_t room() const { return std::min(room_ - (out_.size() - start_), made_room_ - made()); }

  // Appends `s`, or as many of its whole characters as `room` takes.
  void append_cut(std::string_view s, size_t room) {
    if (s.size() <= room) {
      out_.append(s);
      return;
    }
    size_t cut = room;
    while (cut > 0 && is_continuation(s[cut])) --cut;
    out_.append(s.substr(0, cut));
    full_ = true;
  }

  void append_raw(std::string_view s) {
    if (!full_) append_cut(s, room());
  }

  void append_backslashes(uint64_t n) {
    if (full_) return;
    if (n <= room()) {
      out_.append(static_cast<size_t>(n), '\\');
      return;
    }
    out_.append(room(), '\\');
    full_ = true;
  }

  void append_escaped(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size() && !full_) {
      size_t run = pos;
      while (run < s.size() && is_plain_ascii(s[run])) ++run;
      if (run > pos) {
        append_raw(s.substr(pos, run - pos));
        pos = run;
        continue;
      }
      // One character (or one byte that starts none), escaped once.
      const size_t len = std::max<size_t>(text::utf8_sequence_length(s, pos), 1);
      const std::string_view ch = s.substr(pos, len);
      pos += len;
      once_.clear();
      text::append_quoted(once_, ch);
      const std::string_view escaped = std::string_view(once_).substr(1, once_.size() - 2);
      if (escaped == ch) {
        append_raw(ch);
        continue;
      }
      // escaped is a backslash and a tail; the d - 1 further levels turn the
      // backslash into 2^(d-1) of them, and a tail of '"' or '\\' into
      // 2^(d-1) - 1 backslashes and '"', or into 2^(d-1) backslashes.
      const uint64_t half = pow2(depth_ - 1);
      std::string_view tail = escaped.substr(1);
      uint64_t backslashes = half;
      if (tail == "\"") {
        backslashes += half - 1;
      } else if (tail == "\\") {
        backslashes += half;
        tail = {};
      }
      append_backslashes(backslashes);
      append_raw(tail);
    }
  }

  std::string& out_;
  size_t start_;
  size_t room_;
  size_t made_room_;
  size_t plain_ = 0;  // bytes of plain texts written
  size_t depth_ = 0;
  bool full_ = false;
  std::string once_;
};

// The quoted form of `text` at the sink's position.
void append_quoted(Sink& s, std::string_view text) {
  s.open_quote();
  s.append(text);
  s.close_quote();
}

void append_plain(Sink& s, const Value& v);
void append_labelled(Sink& s, const Value& v, const LabelMap& labels);

void append_plain_list(Sink& s, const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size() && !s.full(); ++i) {
    if (i > 0) s.append(", ");
    append_plain(s, values[i]);
  }
}

// The plain forms of `values` joined by ", ", in quoted form.
void append_quoted_plain_list(Sink& s, const std::vector<Value>& values) {
  s.open_quote();
  append_plain_list(s, values);
  s.close_quote();
}

void append_key(Sink& s, VertexKey key) {
  s.append("id: ");
  s.number(key.vid);
  s.append(", partition_id: ");
  s.number(key.partition_id());
  s.append(", type_id: ");
  s.number(key.type_id());
}

void append_key(Sink& s, const EdgeKey& key) {
  s.append("src: [");
  append_key(s, key.src_vertex_key);
  s.append("], dest: [");
  append_key(s, key.dst_vertex_key);
  s.append("], type_id: ");
  s.number(key.type_id());
  s.append(", _rank: ");
  s.number(key.rank());
}

void append_labelled_key(Sink& s, VertexKey key, const LabelMap& labels) {
  s.append("_oid: ");
  s.number(key.vid);
  s.append(", label: ");
  s.append(label_of(labels, key.type_id()));
}

void append_labelled_key(Sink& s, const EdgeKey& key, const LabelMap& labels) {
  s.append("src: [");
  append_labelled_key(s, key.src_vertex_key, labels);
  s.append("], dest: [");
  append_labelled_key(s, key.dst_vertex_key, labels);
  s.append("], label: ");
  s.append(label_of(labels, key.type_id()));
  s.append(", _rank: ");
  s.number(key.rank());
}

// Vertex and Edge share their layout: "<name>: [<key>], properties: [..]";
// `labels` null for the plain form.
template <class Key>
void append_record(Sink& s, std::string_view name, const Key& key, const std::vector<Value>& properties,
                   const LabelMap* labels) {
  s.append(name);
  s.append(": [");
  if (labels != nullptr) {
    append_labelled_key(s, key, *labels);
  } else {
    append_key(s, key);
  }
  s.append("], properties: [");
  append_plain_list(s, properties);
  s.append("]");
}

void append_steps(Sink& s, const Path& path, const LabelMap* labels) {
  for (const SubPath& step : path.sub_paths) {
    if (s.full()) return;
    s.append("\n->  Edge   ");
    if (labels != nullptr) {
      append_labelled_key(s, step.eid, *labels);
    } else {
      append_key(s, step.eid);
    }
    s.append("\n->  Vertex ");
    if (labels != nullptr) {
      append_labelled_key(s, step.dst_vid, *labels);
    } else {
      append_key(s, step.dst_vid);
    }
  }
}

void append_path(Sink& s, const Path& path) {
  s.append("    vertex ");
  append_key(s, path.source_vertex_id);
  append_steps(s, path, nullptr);
}

void append_labelled_path(Sink& s, const Path& path, const LabelMap& labels) {
  s.append("Path: [\n    Vertex ");
  append_labelled_key(s, path.source_vertex_id, labels);
  append_steps(s, path, &labels);
  s.append("\n]");
}

void append_path_with_property(Sink& s, const PathWithProperty& p, const LabelMap* labels) {
  s.append("PathWithProperty: [\npath: [\n");
  if (labels != nullptr) {
    append_labelled_path(s, p.path, *labels);
  } else {
    append_path(s, p.path);
  }
  s.append("\n], \n properties: ");
  append_quoted_plain_list(s, p.properties);
  s.append("\n]");
}

void append_time(Sink& s, Value::Kind kind, uint64_t number) {
  Result<Timestamp> t = Timestamp::from_milli_seconds(static_cast<int64_t>(number));
  if (!t.ok()) {
    // No date lies that far out; the number is all there is to show.
    s.number(number);
    return;
  }
  switch (kind) {
    case Value::Kind::Timestamp:
      s.append(t->to_timestamp_string());
      break;
    case Value::Kind::Date:
      s.append(t->to_date_string());
      break;
    case Value::Kind::Time:
      s.append(t->to_time_string());
      break;
    default:
      s.append(t->to_datetime_string());
      break;
  }
}

template <class T>
void append_array(Sink& s, const std::vector<T>& vals) {
  s.append("[");
  for (size_t i = 0; i < vals.size() && !s.full(); ++i) {
    if (i > 0) s.append(", ");
    if constexpr (std::is_same_v<T, float>) {
      s.append(text::f32_debug(vals[i]));
    } else if constexpr (std::is_same_v<T, std::string>) {
      append_quoted(s, vals[i]);
    } else {
      s.number(vals[i]);
    }
  }
  s.append("]");
}

void append_plain(Sink& s, const Value& v) {
  using K = Value::Kind;
  if (s.full()) return;
  switch (v.kind()) {
    case K::None:
    case K::GraphSchema:
    case K::VertexSchema:
    case K::EdgeSchema:
    case K::IndexSchema:
    case K::VertexTypePair:
      s.append("null");
      return;
    case K::Byte:
      s.number(v.as_byte());
      return;
    case K::Boolean:
      s.append(v.as_bool() ? "true" : "false");
      return;
    case K::Int64:
      s.number(v.as_int64());
      return;
    case K::Int32:
      s.number(v.as_int32());
      return;
    case K::UInt64:
      s.number(v.as_uint64());
      return;
    case K::UInt32:
      s.number(v.as_uint32());
      return;
    case K::Float:
      s.append(text::f32_display(v.as_float()));
      return;
    case K::Double:
      s.append(text::f64_display(v.as_double()));
      return;
    case K::String:
    case K::Text:
      s.append_text(v.as_string());
      return;
    case K::Vector:
      s.append("[");
      append_quoted_plain_list(s, v.as_vector());
      s.append("]");
      return;
    case K::VertexKey:
      append_key(s, v.as_vertex_key());
      return;
    case K::Vertex:
      append_record(s, "vid", v.as_vertex().vid, v.as_vertex().properties, nullptr);
      return;
    case K::EdgeKey:
      append_key(s, v.as_edge_key());
      return;
    case K::Edge:
      append_record(s, "eid", v.as_edge().edge_id, v.as_edge().properties, nullptr);
      return;
    case K::Path:
      append_path(s, v.as_path());
      return;
    case K::PathWithProperty:
      append_path_with_property(s, v.as_path_with_property(), nullptr);
      return;
    case K::Uuid:
      s.append(v.as_uuid().to_string());
      return;
    case K::Blob:
      s.append("<inplace blob value>");
      return;
    case K::Timestamp:
    case K::Date:
    case K::Time:
    case K::DateTime:
      append_time(s, v.kind(), v.as_time_number());
      return;
    case K::Json: {
      std::string json;
      v.as_json().append_compact(json);
      s.append(json);
      return;
    }
    case K::ArrayF32:
      append_array(s, v.as_array_f32().vals);
      return;
    case K::ArrayInt32:
      append_array(s, v.as_array_int32().vals);
      return;
    case K::ArrayInt64:
      append_array(s, v.as_array_int64().vals);
      return;
    case K::ArrayString:
      append_array(s, v.as_array_string().vals);
      return;
    case K::BigDecimal:
      s.append(v.as_big_decimal().to_string());
      return;
  }
}

[[noreturn]] void stop_on_blob_without_text(const BlobValue& blob, size_t bad_offset) {
  std::string message = "blob value has no text: ";
  if (blob.is_inline()) {
    message += "invalid UTF-8 at byte ";
    message += std::to_string(bad_offset);
    message += " of ";
    message += std::to_string(blob.as_inline().bytes.size());
  } else {
    message += "it holds the locator of blob ";
    message += std::to_string(blob.as_locator().guid);
  }
  stop_process(message);
}

void append_labelled_blob(Sink& s, const BlobValue& blob) {
  if (!blob.is_inline()) stop_on_blob_without_text(blob, 0);
  const auto& bytes = blob.as_inline().bytes;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t len = text::utf8_sequence_length(text, pos);
    if (len == 0) stop_on_blob_without_text(blob, pos);
    pos += len;
  }
  s.append_text(text);
}

void append_labelled(Sink& s, const Value& v, const LabelMap& labels) {
  using K = Value::Kind;
  if (s.full()) return;
  switch (v.kind()) {
    case K::Vector: {
      const auto& values = v.as_vector();
      s.append("[");
      for (size_t i = 0; i < values.size() && !s.full(); ++i) {
        if (i > 0) s.append(", ");
        append_labelled(s, values[i], labels);
      }
      s.append("]");
      return;
    }
    case K::VertexKey:
      append_labelled_key(s, v.as_vertex_key(), labels);
      return;
    case K::Vertex:
      append_record(s, "vid", v.as_vertex().vid, v.as_vertex().properties, &labels);
      return;
    case K::EdgeKey:
      append_labelled_key(s, v.as_edge_key(), labels);
      return;
    case K::Edge:
      append_record(s, "eid", v.as_edge().edge_id, v.as_edge().properties, &labels);
      return;
    case K::Path:
      append_labelled_path(s, v.as_path(), labels);
      return;
    case K::PathWithProperty:
      append_path_with_property(s, v.as_path_with_property(), &labels);
      return;
    case K::Blob:
      append_labelled_blob(s, v.as_blob());
      return;
    default:
      append_plain(s, v);
      return;
  }
}

// Runs one writer over a fresh text whose made-up part takes at most
// kMaxTextBytes, marking a cut.
template <class Write>
std::string bounded(Write write) {
  std::string out;
  Sink s(out, SIZE_MAX, kMaxTextBytes);
  write(s);
  if (s.full()) out += kCutMark;
  return out;
}

}  // namespace

std::string_view label_of(const LabelMap& labels, uint16_t type_id) {
  const auto it = labels.find(type_id);
  return it == labels.end() ? std::string_view("None") : std::string_view(it->second);
}

std::string Value::to_string() const {
  return bounded([&](Sink& s) { append_plain(s, *this); });
}

std::string Value::fmt_with_label(const LabelMap& labels) const {
  return bounded([&](Sink& s) { append_labelled(s, *this, labels); });
}

std::string fmt_with_label_within(const Value& value, const LabelMap& labels, size_t room, size_t& made_room) {
  std::string out;
  Sink s(out, room, made_room);
  append_labelled(s, value, labels);
  made_room -= s.made();
  if (s.full()) out += kCutMark;
  return out;
}

std::string cut_text(std::string_view text, size_t room) {
  std::string out;
  Sink s(out, room, 0);
  s.append_text(text);
  if (s.full()) out += kCutMark;
  return out;
}

std::string fmt_value_vec(const std::vector<Value>& values) {
  return bounded([&](Sink& s) { append_plain_list(s, values); });
}

std::string fmt_value_vec_with_label(const std::vector<Value>& values, const LabelMap& labels) {
  return bounded([&](Sink& s) {
    s.append("[");
    for (size_t i = 0; i < values.size() && !s.full(); ++i) {
      if (i > 0) s.append(", ");
      append_labelled(s, values[i], labels);
    }
    s.append("]");
  });
}

std::string to_string(const VertexKey& key) {
  return bounded([&](Sink& s) { append_key(s, key); });
}

std::string to_string(const EdgeKey& key) {
  return bounded([&](Sink& s) { append_key(s, key); });
}

std::string to_string(const Vertex& vertex) {
  return bounded([&](Sink& s) { append_record(s, "vid", vertex.vid, vertex.properties, nullptr); });
}

std::string to_string(const Edge& edge) {
  return bounded([&](Sink& s) { append_record(s, "eid", edge.edge_id, edge.properties, nullptr); });
}

std::string to_string(const Path& path) {
  return bounded([&](Sink& s) { append_path(s, path); });
}

std::string to_string(const PathWithProperty& path) {
  return bounded([&](Sink& s) { append_path_with_property(s, path, nullptr); });
}

std::string fmt_with_label(const VertexKey& key, const LabelMap& labels) {
  return bounded([&](Sink& s) { append_labelled_key(s, key, labels); });
}

std::string fmt_with_label(const EdgeKey& key, const LabelMap& labels) {
  return bounded([&](Sink& s) { append_labelled_key(s, key, labels); });
}

std::string fmt_with_label(const Vertex& vertex, const LabelMap& labels) {
  return bounded([&](Sink& s) { append_record(s, "vid", vertex.vid, vertex.properties, &labels); });
}

std::string fmt_with_label(const Edge& edge, const LabelMap& labels) {
  return bounded([&](Sink& s) { append_record(s, "eid", edge.edge_id, edge.properties, &labels); });
}

std::string fmt_with_label(const Path& path, const LabelMap& labels) {
  return bounded([&](Sink& s) { append_labelled_path(s, path, labels); });
}

std::string fmt_with_label(const PathWithProperty& path, const LabelMap& labels) {
  return bounded([&](Sink& s) { append_path_with_property(s, path, &labels); });
}

}  // namespace velmora
