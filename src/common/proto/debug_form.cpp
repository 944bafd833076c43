/*
 * Walks a protobuf message through reflection and appends its debug text to a caller's string.
 * DebugWriter holds that string and the layout flag. message writes a type name and its fields,
 * field_value chooses the map, list, Some/None or plain form, and singular_value and element write
 * one value by its C++ type, calling message again for nested messages. Every helper takes the
 * nesting depth of what it writes, so multi-line indentation follows from depth alone. Each public
 * call builds a fresh writer, so no state outlives a call.
 */
#include "common/proto/debug_form.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "common/proto/descriptor_walk.h"
#include "common/util/float_format.h"
#include "common/util/text.h"

namespace velmora::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Written in place of the value of a field that is_sensitive reports, in both layouts.
constexpr std::string_view kRedacted = "***";
constexpr size_t kIndentWidth = 4;

template <class Int>
void append_integer(std::string& out, Int value) {
  // 24 bytes hold any 64-bit integer (at most 20 digits plus a sign), so to_chars never runs out
  // of room and its end pointer is always valid.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

// Writes the layout tokens; `depth` is the nesting level of the value being
// written, which sets the indent of the lines it opens.
class DebugWriter {
 public:
  DebugWriter(std::string& out, DebugLayout layout) : out_(out), multi_(layout == DebugLayout::kMultiLine) {}

  void message(const Message& msg, size_t depth) {
    const Descriptor* type = msg.GetDescriptor();
    const Reflection* refl = msg.GetReflection();
    out_.append(type->name());
    // any records whether a field has been written yet. It chooses the opening " { " or separator,
    // and it decides whether a closing brace is needed.
    bool any = false;
    // Members of one one-of share a single entry: the first member met in the walk writes the
    // whole one-of, and later members return early after a linear scan of this list.
    std::vector<const OneofDescriptor*> written_one_ofs;
    for_each_field(type, [&](const FieldDescriptor* field) {
      const OneofDescriptor* oneof = one_of(field);
      if (oneof != nullptr) {
        for (const OneofDescriptor* done : written_one_ofs) {
          if (done == oneof) return;
        }
        written_one_ofs.push_back(oneof);
      }
      open_field(any, reported_field_name(field), depth);
      any = true;
      if (is_sensitive(field)) {
        out_.append(kRedacted);
      } else if (oneof != nullptr) {
        // Asks which member of the one-of is set, whichever field the walk reached first; None
        // when no member is set.
        const FieldDescriptor* held = refl->GetOneofFieldDescriptor(msg, oneof);
        if (held == nullptr) {
          out_.append("None");
        } else {
          // depth + 1 because the value sits one level inside this message's braces.
          wrap("Some", depth + 1, [&](size_t d) { variant(msg, held, d); });
        }
      } else {
        field_value(msg, field, depth + 1);
      }
      close_field();
    });
    // A message with no fields ends right after its name, with no braces.
    if (!any) return;
    // In multi-line layout every field already ended with ",\n", so the brace goes on its own line
    // at the message's own depth. Example: VidMsg with id_int 7 at depth 0 gives "VidMsg {\n",
    // four blanks, "id_int: 7,\n", then "}".
    if (multi_) {
      indent(depth);
      out_.push_back('}');
    } else {
      out_.append(" }");
    }
  }

  void variant(const Message& msg, const FieldDescriptor* field, size_t depth) {
    wrap(variant_name(field), depth, [&](size_t d) { singular_value(msg, field, d); });
  }

 private:
  void indent(size_t depth) { out_.append(depth * kIndentWidth, ' '); }

  // Starts "name: " of a field of a message at `depth`; `any` tells whether a
  // field came before.
  void open_field(bool any, std::string_view name, size_t depth) {
    if (multi_) {
      // Only the first field opens the brace. Later fields follow the newline left by close_field,
      // so they need just the indent.
      out_.append(any ? "" : " {\n");
      indent(depth + 1);
    } else {
      out_.append(any ? ", " : " { ");
    }
    out_.append(name);
    out_.append(": ");
  }

  void close_field() {
    // In one-line layout, open_field writes the separators, so nothing is needed here.
    if (multi_) out_.append(",\n");
  }

  // name(inner), the inner value one level deeper; `depth` is the level of
  // the wrapper itself.
  template <class Inner>
  void wrap(std::string_view name, size_t depth, Inner inner) {
    out_.append(name);
    out_.push_back('(');
    // Multi-line puts the inner value on its own line one level deeper. Example: Some(5) with
    // depth 1 gives "Some(\n", eight blanks, "5,\n", four blanks, ")". One-line gives "Some(5)".
    if (multi_) {
      out_.push_back('\n');
      indent(depth + 1);
      inner(depth + 1);
      out_.append(",\n");
      indent(depth);
    } else {
      inner(depth);
    }
    out_.push_back(')');
  }

  // open, the elements joined, close; each element written by elem(i, depth).
  template <class Elem>
  void sequence(char open, char close, int count, size_t depth, Elem elem) {
    out_.push_back(open);
    // An empty sequence takes the one-line path in both layouts, so it shows as "[]" or "{}" with
    // no inner lines.
    if (count > 0 && multi_) {
      out_.push_back('\n');
      for (int i = 0; i < count; ++i) {
        indent(depth + 1);
        elem(i, depth + 1);
        out_.append(",\n");
      }
      indent(depth);
    } else {
      for (int i = 0; i < count; ++i) {
        if (i > 0) out_.append(", ");
        elem(i, depth);
      }
    }
    out_.push_back(close);
  }

  void field_value(const Message& msg, const FieldDescriptor* field, size_t depth) {
    const Reflection* refl = msg.GetReflection();
    // The size is only read for repeated fields; 0 stands for singular ones and goes unused.
    const int count = field->is_repeated() ? refl->FieldSize(msg, field) : 0;
    // Checked before is_repeated, because a map is a repeated field of entry messages. Each
    // entry's key and value fields are written as "key: value".
    if (field->is_map()) {
      const FieldDescriptor* key = field->message_type()->map_key();
      const FieldDescriptor* value = field->message_type()->map_value();
      sequence('{', '}', count, depth, [&](int i, size_t d) {
        const Message& entry = refl->GetRepeatedMessage(msg, field, i);
        singular_value(entry, key, d);
        out_.append(": ");
        singular_value(entry, value, d);
      });
    } else if (field->is_repeated()) {
      sequence('[', ']', count, depth, [&](int i, size_t d) { element(msg, field, i, d); });
    } else if (field->has_presence()) {
      if (!refl->HasField(msg, field)) {
        out_.append("None");
      } else {
        wrap("Some", depth, [&](size_t d) { singular_value(msg, field, d); });
      }
    } else {
      singular_value(msg, field, depth);
    }
  }

  void singular_value(const Message& msg, const FieldDescriptor* field, size_t depth) {
    const Reflection* refl = msg.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return append_integer(out_, refl->GetInt32(msg, field));
      case FieldDescriptor::CPPTYPE_INT64:
        return append_integer(out_, refl->GetInt64(msg, field));
      case FieldDescriptor::CPPTYPE_UINT32:
        return append_integer(out_, refl->GetUInt32(msg, field));
      case FieldDescriptor::CPPTYPE_UINT64:
        return append_integer(out_, refl->GetUInt64(msg, field));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return text::append_f32_debug(out_, refl->GetFloat(msg, field));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return text::append_f64_debug(out_, refl->GetDouble(msg, field));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_.append(refl->GetBool(msg, field) ? "true" : "false");
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        out_.append(refl->GetEnum(msg, field)->name());
        return;
      case FieldDescriptor::CPPTYPE_STRING: {
        // GetStringReference may return a reference into scratch, so scratch must stay alive until
        // string_value returns.
        std::string scratch;
        const std::string& s = refl->GetStringReference(msg, field, &scratch);
        return string_value(field, s, depth);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // A nested message is written at the same depth; its own fields indent from there.
        return message(refl->GetMessage(msg, field), depth);
    }
  }

  void element(const Message& msg, const FieldDescriptor* field, int i, size_t depth) {
    const Reflection* refl = msg.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return append_integer(out_, refl->GetRepeatedInt32(msg, field, i));
      case FieldDescriptor::CPPTYPE_INT64:
        return append_integer(out_, refl->GetRepeatedInt64(msg, field, i));
      case FieldDescriptor::CPPTYPE_UINT32:
        return append_integer(out_, refl->GetRepeatedUInt32(msg, field, i));
      case FieldDescriptor::CPPTYPE_UINT64:
        return append_integer(out_, refl->GetRepeatedUInt64(msg, field, i));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return text::append_f32_debug(out_, refl->GetRepeatedFloat(msg, field, i));
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return text::append_f64_debug(out_, refl->GetRepeatedDouble(msg, field, i));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_.append(refl->GetRepeatedBool(msg, field, i) ? "true" : "false");
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        out_.append(refl->GetRepeatedEnum(msg, field, i)->name());
        return;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = refl->GetRepeatedStringReference(msg, field, i, &scratch);
        return string_value(field, s, depth);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return message(refl->GetRepeatedMessage(msg, field, i), depth);
    }
  }

  // Bytes show as the list of their values, texts in quoted form.
  void string_value(const FieldDescriptor* field, const std::string& s, size_t depth) {
    if (field->type() == FieldDescriptor::TYPE_BYTES) {
      sequence('[', ']', static_cast<int>(s.size()), depth, [&](int i, size_t) {
        // Goes through uint8_t first so that a byte above 127 prints as 0 to 255 rather than
        // negative: a byte with all bits set shows as 255, not -1.
        append_integer(out_, static_cast<unsigned>(static_cast<uint8_t>(s[static_cast<size_t>(i)])));
      });
    } else {
      text::append_quoted(out_, s);
    }
  }

  // Refers to the caller's string, which must outlive the writer.
  std::string& out_;
  bool multi_;
};

}  // namespace

void append_debug_form(std::string& out, const Message& msg, DebugLayout layout) {
  // A temporary writer starting at depth 0; its output lands in out.
  DebugWriter(out, layout).message(msg, 0);
}

std::string debug_form(const Message& msg, DebugLayout layout) {
  std::string out;
  append_debug_form(out, msg, layout);
  return out;
}

void append_object_debug_form(std::string& out, const common::ValueMsg& value, DebugLayout layout) {
  // The one-of is found by name on each call, and its set member is read through reflection.
  const OneofDescriptor* oneof = common::ValueMsg::descriptor()->FindOneofByName("object");
  const FieldDescriptor* held = value.GetReflection()->GetOneofFieldDescriptor(value, oneof);
  if (held == nullptr) {
    out.append("None");
    return;
  }
  // Writes "VariantName(payload)" at depth 0, without the enclosing message's name or braces.
  DebugWriter(out, layout).variant(value, held, 0);
}

std::string object_debug_form(const common::ValueMsg& value, DebugLayout layout) {
  std::string out;
  append_object_debug_form(out, value, layout);
  return out;
}

}  // namespace velmora::proto
