#pragma once

// Debug forms of messages, written into log lines and shown for schema values.
//
// One-line layout: the message name, " { ", the fields in field-number order
// as "name: value" joined by ", ", and " }" (a message without fields is its
// name alone):
//   VidMsg { id_int: 7, label: "person" }
// Values: integers in decimal; bool as true or false; strings in double quotes
// with escapes (text::quoted); floating-point numbers in their debug form
// (text::f64_debug / f32_debug: shortest digits, a whole value keeps ".0");
// bytes as the list of their values in decimal; a message field, a field with
// explicit presence and a one-of as Some(value) or None; a one-of variant as
// its variant name with the payload in parentheses (Some(ValueI64(5)));
// repeated fields as "[a, b]", maps as {key: value, ...}.
//
// Multi-line layout: the same tokens, with every field, list element and
// Some(...) / variant payload on a line of its own, indented four blanks
// deeper than the enclosing level and followed by ",", and the closing
// bracket on a line of its own at the enclosing level:
//   VidMsg {
//       id_int: 7,
//       label: "person",
//   }
//
// A field marked sensitive in the .proto (the login password) shows *** in
// place of its value, in both layouts.
//
// Works for every generated message (packages common and query); never fails.

#include <string>

#include <google/protobuf/message.h>

#include "common/proto/common.pb.h"

namespace velmora::proto {

enum class DebugLayout { kOneLine, kMultiLine };

void append_debug_form(std::string& out, const google::protobuf::Message& msg,
                       DebugLayout layout = DebugLayout::kOneLine);
std::string debug_form(const google::protobuf::Message& msg, DebugLayout layout = DebugLayout::kOneLine);

// Debug form of the one-of `object` of `value`: the variant name and its
// payload in parentheses, as in ValueI64(5) or
// ValueVertexSchema(VertexSchemaMsg { ... }); "None" when `value` holds no
// value.
void append_object_debug_form(std::string& out, const common::ValueMsg& value,
                              DebugLayout layout = DebugLayout::kOneLine);
std::string object_debug_form(const common::ValueMsg& value, DebugLayout layout = DebugLayout::kOneLine);

}  // namespace velmora::proto
