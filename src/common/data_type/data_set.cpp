// A result document is read along two roads that give the same data set or
// the same error:
//
// - The reference road reads it with the general reading rules
//   (msgpack/rules.h, msgpack/value_reader.h): every form and every error.
// - The fast road reads the shape the server writes (records as arrays,
//   values as one-entry maps keyed by a variant name or index, integers and
//   texts in any width) straight from the bytes, and gives up as soon as it
//   meets anything else. It never reports an error of its own and never
//   accepts a document the rules refuse.
//
// Giving up inside a value sends that one value down the reference road,
// with a reader over the rest of the document that starts at the value and
// carries the same nesting counter, so the value reads (or fails) exactly as
// it would within a reading of the whole document. Giving up anywhere else
// (the data set, the row list, a row) drops the fast reading and reads the
// whole document down the reference road.

#include "common/data_type/data_set.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/data_type/msgpack/reader.h"
#include "common/data_type/msgpack/rules.h"
#include "common/data_type/msgpack/value_reader.h"

namespace velmora {
namespace {

constexpr std::string_view kDataSetKeys[] = {"column_names", "rows"};
constexpr std::string_view kRowKeys[] = {"data", "count"};
const msgpack::RecordDesc kDataSetRecord{"struct DataSet", kDataSetKeys, 0};
const msgpack::RecordDesc kRowRecord{"struct Row", kRowKeys, 0};

// ---------------------------------------------------------------------------
// The reference road.

Result<std::string> read_column_name(msgpack::Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const std::string_view text, msgpack::read_text(r));
  return std::string(text);
}

Result<Row> read_row(msgpack::Reader& r) {
  Row row;
  VELMORA_RETURN_IF_ERROR(msgpack::read_record(r, kRowRecord, [&](msgpack::Reader& r, size_t p) -> Status {
    if (p == 0) return msgpack::read_value_list(r, row.data);
    VELMORA_ASSIGN_OR_RETURN(row.count, msgpack::read_i32(r));
    return ok_status();
  }));
  return row;
}

Result<DataSet> read_data_set(std::span<const uint8_t> bytes) {
  msgpack::Reader r(bytes);
  DataSet out;
  VELMORA_RETURN_IF_ERROR(msgpack::read_record(r, kDataSetRecord, [&](msgpack::Reader& r, size_t p) -> Status {
    if (p == 0) return msgpack::read_list(r, out.column_names, read_column_name);
    return msgpack::read_list(r, out.rows, read_row);
  }));
  return out;
}

// ---------------------------------------------------------------------------
// The fast road.

// Variant names of Value by a small hash of their length and letters; a miss
// or a collision falls back to comparing every name.
class VariantNames {
 public:
  VariantNames() {
    std::fill(std::begin(slot_), std::end(slot_), kNone);
    for (int i = Value::kVariantCount - 1; i >= 0; --i) {
      slot_[hash(Value::kind_name(static_cast<Value::Kind>(i)))] = static_cast<int8_t>(i);
    }
  }

  // The variant index of `name`, or -1.
  int find(std::string_view name) const {
    if (name.empty()) return -1;
    const int8_t i = slot_[hash(name)];
    if (i != kNone && Value::kind_name(static_cast<Value::Kind>(i)) == name) return i;
    for (int k = 0; k < Value::kVariantCount; ++k) {
      if (Value::kind_name(static_cast<Value::Kind>(k)) == name) return k;
    }
    return -1;
  }

 private:
  static constexpr int8_t kNone = -1;
  static size_t hash(std::string_view s) {
    const auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
    return (s.size() * 7 + at(0) * 3 + at(s.size() - 1) * 5 + at(s.size() / 2)) & 255;
  }
  int8_t slot_[256];
};

const VariantNames& variant_names() {
  static const VariantNames names;
  return names;
}

class FastRoad {
 public:
  enum class Outcome : uint8_t { kRead, kGaveUp, kFailed };

  explicit FastRoad(std::span<const uint8_t> in) : in_(in) {}

  // kRead fills `out`; kFailed sets `error` (a value's reference reading
  // failed); kGaveUp leaves both for the reference road.
  Outcome read(DataSet& out, std::optional<ErrorCode>& error) {
    error_ = &error;
    uint32_t n = 0;
    if (!array_head(n) || n != 2 || !enter()) return Outcome::kGaveUp;
    if (!array_head(n) || !enter()) return Outcome::kGaveUp;
    out.column_names.reserve(reserve(n, sizeof(std::string)));
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view name;
      if (!text(name)) return Outcome::kGaveUp;
      out.column_names.emplace_back(name);
    }
    leave();
    if (!array_head(n) || !enter()) return Outcome::kGaveUp;
    out.rows.reserve(reserve(n, sizeof(Row)));
    for (uint32_t i = 0; i < n; ++i) {
      Row& row = out.rows.emplace_back();
      uint32_t fields = 0;
      if (!array_head(fields) || fields != 2 || !enter()) return Outcome::kGaveUp;
      const Step data = value_list(row.data);
      if (data != Step::kOk) return data == Step::kFailed ? Outcome::kFailed : Outcome::kGaveUp;
      int64_t count = 0;
      if (!signed_int(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), count)) {
        return Outcome::kGaveUp;
      }
      row.count = static_cast<int32_t>(count);
      leave();
    }
    leave();
    leave();
    return Outcome::kRead;
  }

 private:
  enum class Step : uint8_t { kOk, kGaveUp, kFailed };

  static constexpr uint8_t kNil = 0xc0;
  static constexpr uint8_t kOneEntryMap = 0x81;

  bool next(uint8_t& m) {
    if (pos_ >= in_.size()) return false;
    m = in_[pos_++];
    return true;
  }
  bool big_endian(size_t width, uint64_t& v) {
    if (in_.size() - pos_ < width) return false;
    v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += width;
    return true;
  }

  // The nesting counter, as the reading rules keep it.
  bool enter() {
    if (depth_ <= 1) return false;
    --depth_;
    return true;
  }
  void leave() { ++depth_; }

  size_t reserve(uint32_t count, size_t element_size) const {
    constexpr size_t kMaxReserveBytes = size_t{1} << 20;
    return std::min({static_cast<size_t>(count), in_.size() - pos_, kMaxReserveBytes / element_size});
  }

  bool array_head(uint32_t& n) {
    uint8_t m = 0;
    if (!next(m)) return false;
    if (m >= 0x90 && m <= 0x9f) {
      n = m & 0x0f;
      return true;
    }
    uint64_t v = 0;
    if (m == 0xdc && big_endian(2, v)) {
      n = static_cast<uint32_t>(v);
      return true;
    }
    if (m == 0xdd && big_endian(4, v)) {
      n = static_cast<uint32_t>(v);
      return true;
    }
    return false;
  }

  // An integer of either family: its 64 bits, and whether it is negative.
  bool integer(uint64_t& bits, bool& negative) {
    uint8_t m = 0;
    if (!next(m)) return false;
    negative = false;
    if (m <= 0x7f) {
      bits = m;
      return true;
    }
    if (m >= 0xe0) {
      bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
      negative = true;
      return true;
    }
    if (m >= 0xcc && m <= 0xcf) return big_endian(size_t{1} << (m - 0xcc), bits);
    if (m >= 0xd0 && m <= 0xd3) {
      const size_t width = size_t{1} << (m - 0xd0);
      uint64_t raw = 0;
      if (!big_endian(width, raw)) return false;
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      bits = static_cast<uint64_t>(static_cast<int64_t>(raw << shift) >> shift);
      negative = static_cast<int64_t>(bits) < 0;
      return true;
    }
    return false;
  }
  bool unsigned_int(uint64_t max, uint64_t& v) {
    bool negative = false;
    return integer(v, negative) && !negative && v <= max;
  }
  bool signed_int(int64_t min, int64_t max, int64_t& v) {
    uint64_t bits = 0;
    bool negative = false;
    if (!integer(bits, negative)) return false;
    if (!negative && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = static_cast<int64_t>(bits);
    return v >= min && v <= max;
  }

  // A float 32 (widened exactly, `single` set) or a float 64.
  bool real(double& v, bool& single) {
    if (pos_ >= in_.size()) return false;
    const uint8_t m = in_[pos_];
    single = false;
    uint64_t bits = 0;
    if (m == 0xca) {
      ++pos_;
      if (!big_endian(4, bits)) return false;
      v = std::bit_cast<float>(static_cast<uint32_t>(bits));
      single = true;
      return true;
    }
    if (m == 0xcb) {
      ++pos_;
      if (!big_endian(8, bits)) return false;
      v = std::bit_cast<double>(bits);
      return true;
    }
    return false;
  }

  // A string holding valid UTF-8.
  bool text(std::string_view& s) {
    uint8_t m = 0;
    if (!next(m)) return false;
    uint64_t n = 0;
    if (m >= 0xa0 && m <= 0xbf) {
      n = m & 0x1f;
    } else if (m >= 0xd9 && m <= 0xdb) {
      if (!big_endian(size_t{1} << (m - 0xd9), n)) return false;
    } else {
      return false;
    }
    if (in_.size() - pos_ < n) return false;
    const auto bytes = in_.subspan(pos_, static_cast<size_t>(n));
    if (msgpack::utf8_valid_prefix(bytes) != bytes.size()) return false;
    s = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pos_ += static_cast<size_t>(n);
    return true;
  }

  // The variant of a one-entry map's key: a name or an index.
  bool variant(int& v) {
    if (pos_ >= in_.size()) return false;
    const uint8_t m = in_[pos_];
    if (m < Value::kVariantCount) {
      ++pos_;
      v = m;
      return true;
    }
    std::string_view name;
    if (!text(name)) return false;
    v = variant_names().find(name);
    return v >= 0;
  }

  Step value_list(std::vector<Value>& out) {
    uint32_t n = 0;
    if (!array_head(n) || !enter()) return Step::kGaveUp;
    out.reserve(reserve(n, sizeof(Value)));
    for (uint32_t i = 0; i < n; ++i) {
      const Step s = value(out.emplace_back());
      if (s != Step::kOk) return s;
    }
    leave();
    return Step::kOk;
  }

  // One value: the fast reading, or the reference reading from its start.
  Step value(Value& out) {
    const size_t start = pos_;
    const uint32_t depth = depth_;
    const Step s = fast_value(out);
    if (s != Step::kGaveUp) return s;
    pos_ = start;
    depth_ = depth;
    msgpack::Reader r(in_.subspan(start), depth);
    Result<Value> v = msgpack::read_value(r);
    if (!v.ok()) {
      *error_ = std::move(v).error();
      return Step::kFailed;
    }
    out = std::move(v).value();
    pos_ = start + r.offset();
    return Step::kOk;
  }

  Step fast_value(Value& out) {
    using K = Value::Kind;
    uint8_t m = 0;
    int v = 0;
    if (!next(m) || m != kOneEntryMap || !variant(v)) return Step::kGaveUp;
    uint64_t u = 0;
    int64_t i = 0;
    switch (static_cast<K>(v)) {
      case K::None:
        if (!next(m) || m != kNil) return Step::kGaveUp;
        out = Value::None();
        return Step::kOk;
      case K::Byte:
        if (!unsigned_int(std::numeric_limits<uint8_t>::max(), u)) return Step::kGaveUp;
        out = Value::Byte(static_cast<uint8_t>(u));
        return Step::kOk;
      case K::Boolean:
        if (!next(m) || (m != 0xc2 && m != 0xc3)) return Step::kGaveUp;
        out = Value::Boolean(m == 0xc3);
        return Step::kOk;
      case K::Int64:
        if (!signed_int(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), i)) {
          return Step::kGaveUp;
        }
        out = Value::Int64(i);
        return Step::kOk;
      case K::Int32:
        if (!signed_int(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), i)) {
          return Step::kGaveUp;
        }
        out = Value::Int32(static_cast<int32_t>(i));
        return Step::kOk;
      case K::UInt64:
      case K::VertexKey:
      case K::Timestamp:
      case K::Date:
      case K::Time:
      case K::DateTime:
        if (!unsigned_int(std::numeric_limits<uint64_t>::max(), u)) return Step::kGaveUp;
        out = time_or_word(static_cast<K>(v), u);
        return Step::kOk;
      case K::UInt32:
        if (!unsigned_int(std::numeric_limits<uint32_t>::max(), u)) return Step::kGaveUp;
        out = Value::UInt32(static_cast<uint32_t>(u));
        return Step::kOk;
      case K::Float:
      case K::Double: {
        double d = 0;
        bool single = false;
        if (!real(d, single)) return Step::kGaveUp;
        if (static_cast<K>(v) == K::Double) {
          out = Value::Double(d);
        } else {
          out = Value::Float(single ? static_cast<float>(d) : msgpack::narrow_to_float(d));
        }
        return Step::kOk;
      }
      case K::String:
      case K::Text: {
        std::string_view s;
        if (!text(s)) return Step::kGaveUp;
        out = static_cast<K>(v) == K::String ? Value::String(std::string(s)) : Value::Text(std::string(s));
        return Step::kOk;
      }
      case K::Vector: {
        std::vector<Value> values;
        const Step s = value_list(values);
        if (s == Step::kOk) out = Value::Vector(std::move(values));
        return s;
      }
      case K::Vertex:
        return vertex(out);
      case K::EdgeKey: {
        EdgeKey key;
        if (!edge_key(key)) return Step::kGaveUp;
        out = Value::EdgeKey(key);
        return Step::kOk;
      }
      case K::Edge:
        return edge(out);
      default:
        return Step::kGaveUp;
    }
  }

  static Value time_or_word(Value::Kind kind, uint64_t u) {
    switch (kind) {
      case Value::Kind::VertexKey:
        return Value::VertexKey(VertexKey(u));
      case Value::Kind::Timestamp:
        return Value::Timestamp(u);
      case Value::Kind::Date:
        return Value::Date(u);
      case Value::Kind::Time:
        return Value::Time(u);
      case Value::Kind::DateTime:
        return Value::DateTime(u);
      default:
        return Value::UInt64(u);
    }
  }

  bool edge_key(EdgeKey& key) {
    uint32_t n = 0;
    uint64_t src = 0;
    uint64_t dst = 0;
    int64_t rank = 0;
    if (!array_head(n) || n != 3 || !enter()) return false;
    if (!unsigned_int(std::numeric_limits<uint64_t>::max(), src) ||
        !unsigned_int(std::numeric_limits<uint64_t>::max(), dst) ||
        !signed_int(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), rank)) {
      return false;
    }
    leave();
    key = EdgeKey{VertexKey(src), VertexKey(dst), rank};
    return true;
  }

  Step vertex(Value& out) {
    uint32_t n = 0;
    Vertex vertex;
    if (!array_head(n) || n != 2 || !enter()) return Step::kGaveUp;
    if (!unsigned_int(std::numeric_limits<uint64_t>::max(), vertex.vid.vid)) return Step::kGaveUp;
    const Step s = value_list(vertex.properties);
    if (s != Step::kOk) return s;
    leave();
    out = Value::Vertex(std::move(vertex));
    return Step::kOk;
  }

  Step edge(Value& out) {
    uint32_t n = 0;
    Edge edge;
    if (!array_head(n) || n != 2 || !enter() || !edge_key(edge.edge_id)) return Step::kGaveUp;
    const Step s = value_list(edge.properties);
    if (s != Step::kOk) return s;
    leave();
    out = Value::Edge(std::move(edge));
    return Step::kOk;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t depth_ = msgpack::Reader::kNestingLimit;
  std::optional<ErrorCode>* error_ = nullptr;
};

Result<DataSet> decode(std::span<const uint8_t> bytes) {
  DataSet fast;
  std::optional<ErrorCode> error;
  switch (FastRoad(bytes).read(fast, error)) {
    case FastRoad::Outcome::kRead:
      return fast;
    case FastRoad::Outcome::kFailed:
      return Err(std::move(*error));
    case FastRoad::Outcome::kGaveUp:
      break;
  }
  return read_data_set(bytes);
}

}  // namespace

Result<DataSet> DataSet::new_from_rmp_msg(std::vector<uint8_t> bytes) { return decode(bytes); }

Result<DataSet> DataSet::new_from_rmp_msg(std::string bytes) {
  return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TextTable DataSet::to_table(bool with_header, const LabelMap& labels) const {
  TextTable table;
  if (with_header) {
    TableRow title;
    title.reserve(column_names.size());
    for (const std::string& name : column_names) title.push_back(TableCell{name});
    table.set_title(std::move(title));
  }
  for (const Row& row : rows) {
    TableRow cells;
    cells.reserve(row.data.size());
    for (const Value& v : row.data) cells.push_back(TableCell{v.fmt_with_label(labels)});
    table.add_row(std::move(cells));
  }
  return table;
}

void DataSet::printstd(bool with_header, const LabelMap& labels) const {
  to_table(with_header, labels).print(stdout);
}

}  // namespace velmora
