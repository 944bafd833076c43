/*
 * Decodes MessagePack records into protobuf messages by reflection. Each message has a
 * hand-written FieldRule table; on first use tables() binds every table to its descriptor,
 * checking names, positions and presence, derives each field's Kind, links message fields to the
 * tables of their types, and keeps the first disagreement as a fault. The read_* entry points
 * refuse to read while a fault exists; otherwise read_message hands the record to read_record,
 * whose per-position callback read_field dispatches on Kind and recurses through read_message for
 * nested messages and lists. ValueMsg's one-of is read as a tagged enumeration whose variants are
 * indexed by tag minus one.
 */
#include "common/data_type/msgpack/message_reader.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/data_type/msgpack/rules.h"
#include "common/proto/descriptor_walk.h"

namespace velmora::msgpack {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// What a key missing from a message's map form means.
enum class Missing : uint8_t {
  kError,   // the missing-field error naming the key
  kAbsent,  // the field stays unset (no nested message, no text, no value)
};

// A key's place in its table must be the field's declaration position: bind_message compares it
// with the descriptor's field at that index.
struct FieldRule {
  std::string_view key;
  Missing missing;
};

// One table per message: the keys it accepts, in declaration order, and what
// each one's absence means. Positions and value kinds come from the message
// descriptors; the binding below checks that each key is the declared field
// at its position. Note the near-alike names: IndexSchemaMsg says
// `is_fulltext` and `unique` where PropertyMsg says `is_full_text` and
// `is_unique`; each message accepts only its own.
constexpr FieldRule kVidMsg[] = {
    {"id_int", Missing::kError},
    {"label", Missing::kError},
};
// The first two keys name fields with presence, so bind_message requires kAbsent for them; label
// and rank must always be sent.
constexpr FieldRule kEidMsg[] = {
    {"src_vid", Missing::kAbsent},
    {"dst_vid", Missing::kAbsent},
    {"label", Missing::kError},
    {"rank", Missing::kError},
};
constexpr FieldRule kVertexMsg[] = {
    {"vid", Missing::kAbsent},
    {"properties", Missing::kError},
};
constexpr FieldRule kEdgeMsg[] = {
    {"eid", Missing::kAbsent},
    {"properties", Missing::kError},
};
constexpr FieldRule kSubPathMsg[] = {
    {"eid", Missing::kAbsent},
    {"dst_vid", Missing::kAbsent},
};
constexpr FieldRule kPathMsg[] = {
    {"src_vid", Missing::kAbsent},
    {"sub_paths", Missing::kError},
};
constexpr FieldRule kPathWithProMsg[] = {
    {"path", Missing::kAbsent},
    {"properties", Missing::kError},
};
constexpr FieldRule kArrayMsg[] = {
    {"value", Missing::kError},
};
// The one-of as one field; its variants are the one-of's members.
constexpr FieldRule kValueMsg[] = {
    {"object", Missing::kAbsent},
};
// Every GraphMsg key is required, so each of its fields must lack presence or be a list.
constexpr FieldRule kGraphMsg[] = {
    {"graph_id", Missing::kError},         {"graph_name", Missing::kError},
    {"charset_name", Missing::kError},     {"collate_name", Missing::kError},
    {"comment", Missing::kError},          {"create_time", Missing::kError},
    {"partition_number", Missing::kError}, {"replica_number", Missing::kError},
    {"status", Missing::kError},           {"version", Missing::kError},
};
constexpr FieldRule kVertexSchemaMsg[] = {
    {"graph_id", Missing::kError},         {"vertex_type_id", Missing::kError},
    {"vertex_type_name", Missing::kError}, {"schema_version", Missing::kError},
    {"data_version", Missing::kError},     {"status", Missing::kError},
    {"key_type", Missing::kError},         {"key_length", Missing::kError},
    {"properties", Missing::kError},       {"partition_schema", Missing::kAbsent},
    {"rankable", Missing::kError},         {"comment", Missing::kError},
    {"indexes", Missing::kError},
};
constexpr FieldRule kEdgeSchemaMsg[] = {
    {"graph_id", Missing::kError},          {"edge_type_id", Missing::kError},
    {"edge_type_name", Missing::kError},    {"schema_version", Missing::kError},
    {"data_version", Missing::kError},      {"status", Missing::kError},
    {"properties", Missing::kError},        {"vertex_type_pair", Missing::kError},
    {"partition_schema", Missing::kAbsent}, {"rankable", Missing::kError},
    {"comment", Missing::kError},           {"indexes", Missing::kError},
};
constexpr FieldRule kIndexSchemaMsg[] = {
    {"index_id", Missing::kError},    {"index_name", Missing::kError},    {"index_type", Missing::kError},
    {"graph_id", Missing::kError},    {"properties", Missing::kError},    {"status", Missing::kError},
    {"type_id", Missing::kError},     {"unique", Missing::kError},        {"version", Missing::kError},
    {"is_fulltext", Missing::kError}, {"v_index_type", Missing::kAbsent}, {"is_primary_key", Missing::kError},
};
constexpr FieldRule kPropertyMsg[] = {
    {"property_id", Missing::kError},    {"property_name", Missing::kError},
    {"property_type", Missing::kError},  {"type_length", Missing::kError},
    {"nullable", Missing::kError},       {"primary_key", Missing::kError},
    {"default_value", Missing::kAbsent}, {"index_num", Missing::kError},
    {"order", Missing::kError},          {"comment", Missing::kError},
    {"is_unique", Missing::kError},      {"is_full_text", Missing::kError},
    {"v_index_type", Missing::kAbsent},  {"is_oid", Missing::kError},
};
constexpr FieldRule kIndexPropertyMsg[] = {
    {"property_id", Missing::kError},
    {"property_name", Missing::kError},
    {"property_path", Missing::kAbsent},
    {"unique", Missing::kError},
};
constexpr FieldRule kVertexTypePairMsg[] = {
    {"from_id", Missing::kError},    {"to_id", Missing::kError},    {"status", Missing::kError},
    {"from_name", Missing::kAbsent}, {"to_name", Missing::kAbsent},
};
constexpr FieldRule kPartitionSchemaMsg[] = {
    {"method", Missing::kError},
    {"column", Missing::kError},
};

// The descriptor accessor is stored rather than called, so descriptors are fetched only while the
// tables are being built.
struct MessageRules {
  const Descriptor* (*descriptor)();
  std::span<const FieldRule> fields;
};

// Slot i of Tables::messages is bound from entry i here; look-ups go by descriptor, so the order
// matters to nothing else.
const MessageRules kMessages[] = {
    {common::VidMsg::descriptor, kVidMsg},
    {common::EidMsg::descriptor, kEidMsg},
    {common::VertexMsg::descriptor, kVertexMsg},
    {common::EdgeMsg::descriptor, kEdgeMsg},
    {common::SubPathMsg::descriptor, kSubPathMsg},
    {common::PathMsg::descriptor, kPathMsg},
    {common::PathWithProMsg::descriptor, kPathWithProMsg},
    {common::ArrayMsg::descriptor, kArrayMsg},
    {common::ValueMsg::descriptor, kValueMsg},
    {common::GraphMsg::descriptor, kGraphMsg},
    {common::VertexSchemaMsg::descriptor, kVertexSchemaMsg},
    {common::EdgeSchemaMsg::descriptor, kEdgeSchemaMsg},
    {common::IndexSchemaMsg::descriptor, kIndexSchemaMsg},
    {common::PropertyMsg::descriptor, kPropertyMsg},
    {common::IndexPropertyMsg::descriptor, kIndexPropertyMsg},
    {common::VertexTypePairMsg::descriptor, kVertexTypePairMsg},
    {common::PartitionSchemaMsg::descriptor, kPartitionSchemaMsg},
};
constexpr size_t kMessageCount = std::size(kMessages);
constexpr std::string_view kObjectName = "object";
// bind_object refuses a one-of with any other count, since variant positions are taken straight
// from tags.
constexpr size_t kObjectVariants = 20;

// How a field's (or a one-of variant's) value is read.
enum class Kind : uint8_t {
  kBool,
  kU32,
  kU64,
  kI32,
  kI64,
  kF32,
  kF64,
  kText,
  kOptionalText,
  kByteList,         // bytes, sent as an array of integers 0..255
  kMessage,          // a message that must be there (a one-of payload)
  kOptionalMessage,  // nil leaves it unset
  kMessageList,
  kObject,  // ValueMsg's one-of
};

struct MessageTable;

// What to do for one key: the reflection field to set, how to read its value, and for message
// kinds the nested type's table, which link_nested fills in.
struct BoundField {
  const FieldDescriptor* field = nullptr;  // null for the one-of
  Kind kind = Kind::kBool;
  const MessageTable* nested = nullptr;  // for the message kinds
};

// Position p of record and keys reads into fields[p]; bind_message pushes keys and fields in the
// same loop so the two stay aligned.
struct MessageTable {
  const Descriptor* type = nullptr;
  std::string expected;  // "struct VidMsg"
  std::vector<std::string_view> keys;
  RecordDesc record;
  std::vector<BoundField> fields;
};

// Built in place once and never moved: the record and enumeration views, and
// the links between tables, point into it.
struct Tables {
  Tables() = default;
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // A fixed array, so the nested pointers between tables and the record views into each table stay
  // where they were built.
  std::array<MessageTable, kMessageCount> messages;
  std::vector<std::string_view> variant_names;
  EnumDesc object;
  std::vector<BoundField> variants;
  std::string fault;  // empty when every table agrees with its descriptor
};

// Compares descriptor identity across the 17 tables; null when none was bound to that type.
const MessageTable* find_table(const Tables& t, const Descriptor* type) {
  for (const MessageTable& m : t.messages) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// The value kind of a declared field, or an empty text on success and a fault
// description otherwise.
std::string kind_of(const FieldDescriptor* f, bool in_one_of, Kind& kind) {
  // Only lists of messages have a read form; a repeated scalar becomes the binding fault.
  if (f->is_repeated()) {
    if (f->type() != FieldDescriptor::TYPE_MESSAGE) return "repeated scalar field";
    kind = Kind::kMessageList;
    return {};
  }
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL:
      kind = Kind::kBool;
      return {};
    case FieldDescriptor::TYPE_UINT32:
      kind = Kind::kU32;
      return {};
    case FieldDescriptor::TYPE_UINT64:
      kind = Kind::kU64;
      return {};
    case FieldDescriptor::TYPE_INT32:
      kind = Kind::kI32;
      return {};
    case FieldDescriptor::TYPE_INT64:
      kind = Kind::kI64;
      return {};
    case FieldDescriptor::TYPE_FLOAT:
      kind = Kind::kF32;
      return {};
    case FieldDescriptor::TYPE_DOUBLE:
      kind = Kind::kF64;
      return {};
    case FieldDescriptor::TYPE_STRING:
      // An optional text outside the one-of may arrive as nil and stay unset; inside the one-of
      // the tag has already chosen the variant, so its text must follow.
      kind = !in_one_of && f->has_presence() ? Kind::kOptionalText : Kind::kText;
      return {};
    case FieldDescriptor::TYPE_BYTES:
      kind = Kind::kByteList;
      return {};
    case FieldDescriptor::TYPE_MESSAGE:
      // Likewise a message chosen by the one-of tag must carry its payload, while an ordinary
      // message field accepts nil.
      kind = in_one_of ? Kind::kMessage : Kind::kOptionalMessage;
      return {};
    // Enums, zigzag and fixed-width integers and groups all land here and fail the binding.
    default:
      return "field type without a MessagePack form";
  }
}

// Fills one MessageTable and returns its first fault as text, or an empty text. Example:
// kVertexMsg has 2 rules against VertexMsg's 2 fields; field 0 must be named vid, and since its
// rule is kAbsent it must have presence, which also sets bit 0 of the optional mask, giving 0b01.
std::string bind_message(MessageTable& m, const MessageRules& rules) {
  m.type = rules.descriptor();
  m.expected = "struct " + m.type->name();
  const bool is_value_msg = m.type == common::ValueMsg::descriptor();
  // ValueMsg counts as one declared field, its one-of, whatever its real field count; the one-of's
  // members are bound by bind_object.
  const size_t declared = is_value_msg ? 1 : static_cast<size_t>(m.type->field_count());
  if (declared != rules.fields.size()) {
    return fmt::format("{} declares {} fields, its table has {}", m.type->name(), declared,
                       rules.fields.size());
  }
  uint64_t optional = 0;
  for (size_t p = 0; p < rules.fields.size(); ++p) {
    const FieldRule& rule = rules.fields[p];
    m.keys.push_back(rule.key);
    // Bit p marks position p as allowed to be missing; the mask goes into the record description.
    if (rule.missing == Missing::kAbsent) optional |= uint64_t{1} << p;
    BoundField bound;
    if (is_value_msg) {
      // The one-of entry has no FieldDescriptor, so bound.field stays null; link_nested skips it
      // and read_field picks it out by kObject.
      if (rule.key != kObjectName || m.type->FindOneofByName(std::string(kObjectName)) == nullptr) {
        return "ValueMsg has no one-of `object`";
      }
      bound.kind = Kind::kObject;
    } else {
      const FieldDescriptor* f = m.type->field(static_cast<int>(p));
      // Declaration order decides positions, so a table reordered against the descriptor fails
      // here, naming both names.
      if (f->name() != rule.key) {
        return fmt::format("{} declares `{}` at position {}, its table `{}`", m.type->name(), f->name(), p,
                           rule.key);
      }
      // A key may be missing exactly when the field has presence: a nested
      // message or a proto3 optional text. Lists and plain scalars may not.
      const bool may_be_absent = !f->is_repeated() && f->has_presence();
      if (may_be_absent != (rule.missing == Missing::kAbsent)) {
        return fmt::format("{}.{}: missing-key rule disagrees with the field's presence", m.type->name(),
                           rule.key);
      }
      bound.field = f;
      // Outside the one-of, so texts with presence become kOptionalText and messages
      // kOptionalMessage.
      std::string fault = kind_of(f, false, bound.kind);
      if (!fault.empty()) return fmt::format("{}.{}: {}", m.type->name(), rule.key, fault);
    }
    m.fields.push_back(bound);
  }
  // The record description refers to m.expected and m.keys, which is why a built table must not
  // move.
  m.record = RecordDesc{m.expected, m.keys, optional};
  return {};
}

// Binds the one-of's variants in tag order; read_object_tag indexes variants by the enumeration
// position, which works only because tags run 1 to 20 without gaps.
std::string bind_object(Tables& t) {
  const Descriptor* type = common::ValueMsg::descriptor();
  const auto* one_of = type->FindOneofByName(std::string(kObjectName));
  if (one_of == nullptr || static_cast<size_t>(one_of->field_count()) != kObjectVariants) {
    return "ValueMsg.object does not have 20 variants";
  }
  for (int i = 0; i < one_of->field_count(); ++i) {
    const FieldDescriptor* f = one_of->field(i);
    // The variant index is the tag minus one.
    if (f->number() != i + 1) return fmt::format("ValueMsg.object: variant {} has tag {}", i, f->number());
    // variant_names is complete before object is made from it and never grows afterwards, so the
    // enumeration's view stays valid.
    t.variant_names.push_back(proto::variant_name(f));
    BoundField bound;
    bound.field = f;
    std::string fault = kind_of(f, true, bound.kind);
    if (!fault.empty()) return fmt::format("ValueMsg.{}: {}", f->name(), fault);
    t.variants.push_back(bound);
  }
  t.object = EnumDesc{t.variant_names, 0};
  return {};
}

// Must run after every table has its descriptor, since find_table matches on MessageTable::type;
// scalar fields and the one-of entry are skipped.
std::string link_nested(Tables& t, std::vector<BoundField>& fields) {
  for (BoundField& b : fields) {
    if (b.field == nullptr || b.field->type() != FieldDescriptor::TYPE_MESSAGE) continue;
    b.nested = find_table(t, b.field->message_type());
    if (b.nested == nullptr) return fmt::format("no table for {}", b.field->message_type()->name());
  }
  return {};
}

// Each step runs only while no fault is recorded, so t.fault keeps the first problem and linking
// never runs over half-bound tables.
void build_tables(Tables& t) {
  for (size_t i = 0; i < kMessageCount && t.fault.empty(); ++i)
    t.fault = bind_message(t.messages[i], kMessages[i]);
  if (t.fault.empty()) t.fault = bind_object(t);
  for (size_t i = 0; i < kMessageCount && t.fault.empty(); ++i)
    t.fault = link_nested(t, t.messages[i].fields);
  if (t.fault.empty()) t.fault = link_nested(t, t.variants);
}

// Both statics are initialised once under the language's thread-safe static initialisation, so
// build_tables runs exactly once even with concurrent first readers; the comma expression puts the
// call into an initialiser.
const Tables& tables() {
  static Tables t;
  static const bool built = (build_tables(t), true);
  (void)built;
  return t;
}

Status read_message(Reader& r, const MessageTable& table, Message& msg);

// Bytes arrive as a list of integers, each read with read_u8 and appended as one char; the
// read_list_header call is matched by r.leave_level() after the last element, as for message
// lists.
Status read_byte_list(Reader& r, std::string& out) {
  VELMORA_ASSIGN_OR_RETURN(const uint32_t count, read_list_header(r));
  out.reserve(list_reserve(r, count, 1));
  for (uint32_t i = 0; i < count; ++i) {
    VELMORA_ASSIGN_OR_RETURN(const uint8_t byte, read_u8(r));
    out.push_back(static_cast<char>(byte));
  }
  r.leave_level();
  return ok_status();
}

// Scalars, texts and byte strings: kept apart from read_field so that the
// frames of the recursion through nested messages stay small.
[[gnu::noinline]] Status read_scalar_field(Reader& r, const BoundField& b, Message& msg) {
  // Each Kind was derived from this field's descriptor type, so the setter used matches the
  // field's C++ type.
  const Reflection* refl = msg.GetReflection();
  switch (b.kind) {
    case Kind::kBool: {
      VELMORA_ASSIGN_OR_RETURN(const bool v, read_bool(r));
      refl->SetBool(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kU32: {
      VELMORA_ASSIGN_OR_RETURN(const uint32_t v, read_u32(r));
      refl->SetUInt32(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kU64: {
      VELMORA_ASSIGN_OR_RETURN(const uint64_t v, read_u64(r));
      refl->SetUInt64(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kI32: {
      VELMORA_ASSIGN_OR_RETURN(const int32_t v, read_i32(r));
      refl->SetInt32(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kI64: {
      VELMORA_ASSIGN_OR_RETURN(const int64_t v, read_i64(r));
      refl->SetInt64(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kF32: {
      VELMORA_ASSIGN_OR_RETURN(const float v, read_f32(r));
      refl->SetFloat(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kF64: {
      VELMORA_ASSIGN_OR_RETURN(const double v, read_f64(r));
      refl->SetDouble(&msg, b.field, v);
      return ok_status();
    }
    case Kind::kOptionalText: {
      // nil leaves the optional text unset; anything else falls through and must be a text.
      VELMORA_ASSIGN_OR_RETURN(const bool absent, read_nil(r));
      if (absent) return ok_status();
      [[fallthrough]];
    }
    case Kind::kText: {
      VELMORA_ASSIGN_OR_RETURN(const std::string_view v, read_text(r));
      // The view is copied into a std::string owned by the message.
      refl->SetString(&msg, b.field, std::string(v));
      return ok_status();
    }
    case Kind::kByteList: {
      std::string bytes;
      VELMORA_RETURN_IF_ERROR(read_byte_list(r, bytes));
      refl->SetString(&msg, b.field, std::move(bytes));
      return ok_status();
    }
    default:
      // read_field routes every message kind and the one-of elsewhere, so this answer covers only
      // kinds without a scalar reading.
      return Err(ErrorCode::InternalError("not a scalar field"));
  }
}

// The one-of's tag: the chosen variant, or null for no value. Every variant
// carries a payload, so a bare identifier fails here.
[[gnu::noinline]] Result<const BoundField*> read_object_tag(Reader& r) {
  // nil means no variant: the one-of is left unset and nullptr tells read_field to stop.
  VELMORA_ASSIGN_OR_RETURN(const bool no_value, read_nil(r));
  if (no_value) return static_cast<const BoundField*>(nullptr);
  const Tables& t = tables();
  // The enumeration position equals the variant's tag minus one, so it indexes variants directly:
  // tag 3 is variants[2].
  VELMORA_ASSIGN_OR_RETURN(const size_t variant, read_enum_variant(r, t.object));
  return &t.variants[variant];
}

// Reads the value of one field (or one-of variant) into `msg`.
Status read_field(Reader& r, const BoundField* b, Message& msg) {
  switch (b->kind) {
    case Kind::kObject: {
      // b now names the chosen variant; its payload follows and is read as that variant's field.
      VELMORA_ASSIGN_OR_RETURN(b, read_object_tag(r));
      if (b == nullptr) return ok_status();
      if (b->kind != Kind::kMessage) return read_scalar_field(r, *b, msg);
      // MutableMessage on a one-of member also makes it the one-of's chosen case before the
      // payload is read into it.
      return read_message(r, *b->nested, *msg.GetReflection()->MutableMessage(&msg, b->field));
    }
    case Kind::kOptionalMessage: {
      // nil leaves the nested message unset; anything else falls through to a full read.
      VELMORA_ASSIGN_OR_RETURN(const bool absent, read_nil(r));
      if (absent) return ok_status();
      [[fallthrough]];
    }
    case Kind::kMessage:
      return read_message(r, *b->nested, *msg.GetReflection()->MutableMessage(&msg, b->field));
    case Kind::kMessageList: {
      // Elements are added one by one as they arrive; nothing is reserved on
      // the word of the declared count.
      VELMORA_ASSIGN_OR_RETURN(const uint32_t count, read_list_header(r));
      for (uint32_t i = 0; i < count; ++i) {
        // Each element is added before it is read, and the first failing element's error is
        // returned at once.
        VELMORA_RETURN_IF_ERROR(
            read_message(r, *b->nested, *msg.GetReflection()->AddMessage(&msg, b->field)));
      }
      // Matches the read_list_header above once every element is read.
      r.leave_level();
      return ok_status();
    }
    default:
      return read_scalar_field(r, *b, msg);
  }
}

// read_record calls back with each key's position in the table, and that position indexes
// table.fields; nested messages recurse through read_field back into here.
Status read_message(Reader& r, const MessageTable& table, Message& msg) {
  return read_record(r, table.record,
                     [&](Reader& r, size_t position) { return read_field(r, &table.fields[position], msg); });
}

template <class M>
Result<M> read_typed(Reader& r) {
  const Tables& t = tables();
  // A table fault stops every read before the reader is touched.
  if (!t.fault.empty()) return Err(ErrorCode::InternalError(t.fault));
  // Every type with a read_ function is in kMessages, so with no fault recorded the table is
  // found.
  const MessageTable* table = find_table(t, M::descriptor());
  // A default message, so keys that are missing or nil leave their fields at defaults.
  M msg;
  VELMORA_RETURN_IF_ERROR(read_message(r, *table, msg));
  return msg;
}

}  // namespace

// Each entry point reads one top-level message of its type through read_typed.
Result<common::VidMsg> read_vid_msg(Reader& r) { return read_typed<common::VidMsg>(r); }
Result<common::EidMsg> read_eid_msg(Reader& r) { return read_typed<common::EidMsg>(r); }
Result<common::VertexMsg> read_vertex_msg(Reader& r) { return read_typed<common::VertexMsg>(r); }
Result<common::EdgeMsg> read_edge_msg(Reader& r) { return read_typed<common::EdgeMsg>(r); }
Result<common::SubPathMsg> read_sub_path_msg(Reader& r) { return read_typed<common::SubPathMsg>(r); }
Result<common::PathMsg> read_path_msg(Reader& r) { return read_typed<common::PathMsg>(r); }
Result<common::PathWithProMsg> read_path_with_pro_msg(Reader& r) {
  return read_typed<common::PathWithProMsg>(r);
}
Result<common::ArrayMsg> read_array_msg(Reader& r) { return read_typed<common::ArrayMsg>(r); }
Result<common::ValueMsg> read_value_msg(Reader& r) { return read_typed<common::ValueMsg>(r); }

Result<common::GraphMsg> read_graph_msg(Reader& r) { return read_typed<common::GraphMsg>(r); }
Result<common::VertexSchemaMsg> read_vertex_schema_msg(Reader& r) {
  return read_typed<common::VertexSchemaMsg>(r);
}
Result<common::EdgeSchemaMsg> read_edge_schema_msg(Reader& r) { return read_typed<common::EdgeSchemaMsg>(r); }
Result<common::IndexSchemaMsg> read_index_schema_msg(Reader& r) {
  return read_typed<common::IndexSchemaMsg>(r);
}
Result<common::PropertyMsg> read_property_msg(Reader& r) { return read_typed<common::PropertyMsg>(r); }
Result<common::IndexPropertyMsg> read_index_property_msg(Reader& r) {
  return read_typed<common::IndexPropertyMsg>(r);
}
Result<common::VertexTypePairMsg> read_vertex_type_pair_msg(Reader& r) {
  return read_typed<common::VertexTypePairMsg>(r);
}
Result<common::PartitionSchemaMsg> read_partition_schema_msg(Reader& r) {
  return read_typed<common::PartitionSchemaMsg>(r);
}

// Builds the tables if needed and reports a binding fault without reading anything, so a caller
// can find it before the first read.
Status check_message_tables() {
  const Tables& t = tables();
  if (!t.fault.empty()) return Err(ErrorCode::InternalError(t.fault));
  return ok_status();
}

}  // namespace velmora::msgpack
