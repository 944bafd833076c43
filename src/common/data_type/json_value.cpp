/*
 * Turns JSON text into a JsonValue and writes it back out. create scans the raw text for nesting
 * depth first, then lets nlohmann's SAX reader drive a DocumentBuilder, which puts each value into
 * the container on top of its stack and merges repeated member names; reader faults and library
 * exceptions both become InvalidJSON carrying the whole input. The writers walk the stored
 * document recursively: write_compact fills a std::string or a byte vector through the put
 * overloads, and write_debug builds the tagged debug form, borrowing write_compact for numbers.
 */
#include "common/data_type/json_value.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/util/text.h"

namespace velmora {

namespace {

// Finds where `text` first nests deeper than JsonValue::kMaxDepth, looking
// only at brackets outside strings. Returns false with the 1-based line and
// column of the bracket that goes too deep.
bool within_depth_limit(std::string_view text, size_t& line, size_t& column) {
  // Brackets are counted, not matched: a stray closer just lowers the depth, and malformed text is
  // left for the reader to reject.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  line = 1;
  column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    // Inside a string only the escape flag and the closing quote matter, so brackets in text such
    // as "[[" never count and \" does not end the string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The check runs as each bracket opens, so the scan stops at the first bracket that
        // reaches depth 129.
        if (++depth > JsonValue::kMaxDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Builds the document from the reader's events. Object members go straight
// into the ordered member list; a name index per large object finds repeated
// names, so that reading stays linear however many members an object has
// (the ordered map's own insert searches every member).
class DocumentBuilder {
 public:
  using Document = JsonValue::Document;

  // Each callback returns true to keep reading; only parse_error returns false, which makes
  // sax_parse return false.
  bool null() { return place(Document(nullptr)); }
  bool boolean(bool v) { return place(Document(v)); }
  bool number_integer(Document::number_integer_t v) { return place(Document(v)); }
  bool number_unsigned(Document::number_unsigned_t v) { return place(Document(v)); }
  // The reader's number text is dropped and only the double kept, so the writer later respells it.
  bool number_float(Document::number_float_t v, const Document::string_t& /*text*/) { return place(Document(v)); }
  bool string(Document::string_t& v) { return place(Document(std::move(v))); }
  bool binary(Document::binary_t& v) { return place(Document::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) { return open(Document::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(Document::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Document::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Document take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Objects with more members than this get a name index.
  static constexpr size_t kIndexFrom = 16;

  // doc points at root_ or into the storage of the parent container. It stays valid because values
  // are only added to the top container, so no vector holding an open container grows while that
  // container is open.
  struct Open {
    Document* doc;
    std::unordered_map<std::string, size_t> names;  // filled once the object is large
  };

  bool open(Document::value_t type) {
    Document* slot = slot_for_next();
    *slot = Document(type);
    stack_.push_back(Open{slot, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool place(Document v) {
    *slot_for_next() = std::move(v);
    return true;
  }

  // Where the next value goes: the root, a new array element, or the member
  // named by the last key (a repeated name keeps its first place and takes
  // the later value).
  Document* slot_for_next() {
    if (stack_.empty()) return &root_;
    Open& top = stack_.back();
    if (top.doc->is_array()) {
      auto& array = top.doc->get_ref<Document::array_t&>();
      array.emplace_back();
      return &array.back();
    }
    // The member list itself, without the map's keyed look-ups.
    Document::object_t::Container& members = top.doc->get_ref<Document::object_t&>();
    // Small objects are searched linearly; from 16 members on, the index is used. Example: a 17th
    // distinct key sees members.size() == 16 and builds the index from the 16 existing names on
    // that call.
    if (members.size() < kIndexFrom) {
      for (auto& member : members) {
        if (member.first == key_) return &member.second;
      }
    } else {
      // Empty only on the first look-up at this size, since every later new name is added; stored
      // positions stay right because members are only appended.
      if (top.names.empty()) {
        for (size_t i = 0; i < members.size(); ++i) top.names.emplace(members[i].first, i);
      }
      auto found = top.names.find(key_);
      if (found != top.names.end()) return &members[found->second].second;
      // The name enters the index before key_ is moved into the member list below; the other order
      // would index a moved-from string.
      top.names.emplace(key_, members.size());
    }
    // Repeated names have already returned above, so a member is added only for a name not yet
    // present.
    members.emplace_back(std::move(key_), Document());
    return &members.back().second;
  }

  Document root_;
  std::vector<Open> stack_;
  std::string key_;
  std::string error_;
};

// One writer serves both std::string and std::vector<uint8_t>; each char is cast to the buffer's
// element type.
template <class Buf>
void put(Buf& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

template <class Buf>
void put(Buf& out, char c) {
  out.push_back(static_cast<typename Buf::value_type>(c));
}

template <class Buf>
void write_string(Buf& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(out, '"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case '\b':
        put(out, "\\b");
        break;
      case '\f':
        put(out, "\\f");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\r':
        put(out, "\\r");
        break;
      case '\t':
        put(out, "\\t");
        break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
          put(out, std::string_view(esc, 6));
        } else {
          put(out, ch);
        }
    }
  }
  put(out, '"');
}

// The one spelling of non-integer numbers (see the header): the shortest
// round-trip digits from std::to_chars, laid out by the decimal exponent.
template <class Buf>
void write_double(Buf& out, double v) {
  if (!std::isfinite(v)) {
    // The reader never makes these; a JSON writer has no other spelling.
    put(out, "null");
    return;
  }
  // The sign comes from signbit, so -0.0 is written as "-0.0"; the rest works on the magnitude.
  if (std::signbit(v)) put(out, '-');
  v = std::fabs(v);
  if (v == 0.0) {
    put(out, "0.0");
    return;
  }
  char buf[64];
  // Shortest round-trip scientific form such as "1.2345e+20" or "1e-05"; the mantissa digits
  // without the point are gathered next.
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars takes a '-' but not a leading '+', so a '+' is skipped: "e+20" gives 20, "e-05"
  // gives -5.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // Examples: 100 is "1e+02", digits "1", kk 3, so "100.0"; 1.5 has kk 1 and len 2, so "1.5";
  // 0.00001 has kk -4, so "0.00001"; 1.5e-7 (kk -6) and 1e16 (kk 17) take the exponent branch as
  // "1.5e-7" and "1e16", since std::to_string adds no '+' or leading zeros.
  if (len <= kk && kk <= 16) {
    put(out, digits);
    put(out, std::string(static_cast<size_t>(kk - len), '0'));
    put(out, ".0");
  } else if (0 < kk && kk <= 16) {
    put(out, std::string_view(digits).substr(0, static_cast<size_t>(kk)));
    put(out, '.');
    put(out, std::string_view(digits).substr(static_cast<size_t>(kk)));
  } else if (-5 < kk && kk <= 0) {
    put(out, "0.");
    put(out, std::string(static_cast<size_t>(-kk), '0'));
    put(out, digits);
  } else {
    put(out, digits[0]);
    if (len > 1) {
      put(out, '.');
      put(out, std::string_view(digits).substr(1));
    }
    put(out, 'e');
    put(out, std::to_string(kk - 1));
  }
}

template <class Buf>
void write_compact(Buf& out, const JsonValue::Document& j) {
  using Type = JsonValue::Document::value_t;
  switch (j.type()) {
    case Type::null:
    case Type::discarded:
      put(out, "null");
      break;
    case Type::boolean:
      put(out, j.get<bool>() ? "true" : "false");
      break;
    case Type::number_unsigned:
      put(out, std::to_string(j.get<uint64_t>()));
      break;
    case Type::number_integer:
      put(out, std::to_string(j.get<int64_t>()));
      break;
    case Type::number_float:
      write_double(out, j.get<double>());
      break;
    case Type::string:
      write_string(out, j.get_ref<const std::string&>());
      break;
    case Type::array: {
      put(out, '[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) put(out, ',');
        first = false;
        write_compact(out, e);
      }
      put(out, ']');
      break;
    }
    case Type::object: {
      put(out, '{');
      bool first = true;
      // items() walks the ordered member list, so members come out in reading order.
      for (const auto& [key, value] : j.items()) {
        if (!first) put(out, ',');
        first = false;
        write_string(out, key);
        put(out, ':');
        write_compact(out, value);
      }
      put(out, '}');
      break;
    }
    case Type::binary:
      // The text reader never makes binary values.
      put(out, "null");
      break;
  }
}

// Numbers reuse the compact spelling, so a double 1.0 shows as Number(1.0); binary values show as
// Null like discarded ones.
void write_debug(std::string& out, const JsonValue::Document& j) {
  using Type = JsonValue::Document::value_t;
  switch (j.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      out += "Null";
      break;
    case Type::boolean:
      out += j.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case Type::number_unsigned:
    case Type::number_integer:
    case Type::number_float:
      out += "Number(";
      write_compact(out, j);
      out += ')';
      break;
    case Type::string:
      out += "String(";
      text::append_quoted(out, j.get_ref<const std::string&>());
      out += ')';
      break;
    case Type::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        write_debug(out, e);
      }
      out += ']';
      break;
    }
    case Type::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) out += ", ";
        first = false;
        text::append_quoted(out, key);
        out += ": ";
        write_debug(out, value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

Result<JsonValue> JsonValue::create(std::string_view text) {
  auto fail = [&](std::string_view description) {
    std::string message = "Json parse fail for ";
    message.append(text);
    message += " with err:";
    message.append(description);
    return Err(ErrorCode::InvalidJSON(std::move(message)));
  };
  size_t line = 0;
  size_t column = 0;
  // The depth scan runs before the reader, so the builder and the recursive writers never see a
  // document deeper than kMaxDepth.
  if (!within_depth_limit(text, line, column)) {
    return fail(fmt::format("nesting deeper than {} levels at line {}, column {}", kMaxDepth, line, column));
  }
  DocumentBuilder builder;
  try {
    // sax_parse is strict by default, so text after the document fails; a false return means
    // parse_error stored the reason in the builder.
    if (!Document::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
  } catch (const Document::exception& e) {
    // Exceptions thrown by the library while reading become the same InvalidJSON error.
    return fail(e.what());
  }
  return JsonValue(builder.take());
}

void JsonValue::append_compact(std::string& out) const { write_compact(out, doc_); }

void JsonValue::append_compact(std::vector<uint8_t>& out) const { write_compact(out, doc_); }

Result<std::vector<uint8_t>> JsonValue::to_vec() const {
  std::vector<uint8_t> out;
  append_compact(out);
  return out;
}

void JsonValue::append_debug(std::string& out) const {
  out += "JsonValue(";
  write_debug(out, doc_);
  out += ')';
}

std::string JsonValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

ErrorCode from_json_error(const nlohmann::json::exception& e) { return ErrorCode::MarshalError(e.what()); }

}  // namespace velmora
