/*
 * Produces a one-line text-format dump of a message in which fields marked sensitive show a
 * placeholder instead of their value. redacted_debug_string builds a fresh printer for each call.
 * It then walks the message's type and every message type reachable from it, and registers a
 * RedactingPrinter on each sensitive field before printing.
 */
#include "common/proto/redact.h"

#include <unordered_set>

#include <google/protobuf/text_format.h>

#include "common/proto/descriptor_walk.h"

namespace velmora::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

// Overrides only the string, bytes and integer print hooks, and each one writes the quoted
// placeholder in place of the value.
class RedactingPrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&, TextFormat::BaseTextGenerator* out) const override { print(out); }
  void PrintBytes(const std::string&, TextFormat::BaseTextGenerator* out) const override { print(out); }
  void PrintInt32(int32_t, TextFormat::BaseTextGenerator* out) const override { print(out); }
  void PrintUInt32(uint32_t, TextFormat::BaseTextGenerator* out) const override { print(out); }
  void PrintInt64(int64_t, TextFormat::BaseTextGenerator* out) const override { print(out); }
  void PrintUInt64(uint64_t, TextFormat::BaseTextGenerator* out) const override { print(out); }

 private:
  static void print(TextFormat::BaseTextGenerator* out) { out->PrintLiteral("\"<redacted>\""); }
};

// Registers a redacting printer for every sensitive field reachable from `type`.
void register_sensitive(TextFormat::Printer& printer, const Descriptor* type,
                        std::unordered_set<const Descriptor*>& seen) {
  // The seen set ends the recursion on self-referencing or shared types, so each type is visited
  // once per call.
  if (!seen.insert(type).second) return;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (is_sensitive(field)) {
      // Ownership passes to the printer unless the field already has one.
      auto* redactor = new RedactingPrinter();
      if (!printer.RegisterFieldValuePrinter(field, redactor)) delete redactor;
    }
    // Descending through every message field, repeated or not, registers printers for nested types
    // before printing begins.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      register_sensitive(printer, field->message_type(), seen);
    }
  }
}

}  // namespace

std::string redacted_debug_string(const google::protobuf::Message& msg) {
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(false);
  std::unordered_set<const Descriptor*> seen;
  register_sensitive(printer, msg.GetDescriptor(), seen);
  std::string out;
  // A failed print returns an empty string rather than partial text.
  if (!printer.PrintToString(msg, &out)) return std::string();
  // Single-line mode leaves a trailing blank after the last field.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace velmora::proto
