#pragma once

// Text forms of the value messages (what a result cell shows) and the result
// table of a DataSetMsg.
//
//   VidMsg   id: 7, label: person
//   EidMsg   src: [<vid text>], dest: [<vid text>], label: knows, _rank: -1
//   PathMsg  "    Vertex <vid text>", then per step "\n->  Edge   <eid text>"
//            and "\n->  Vertex <vid text>"
// An absent VidMsg or EidMsg field shows as None.
//
// ValueMsg, by variant: no value "None"; bool "true"/"false"; ValueStr its
// bytes as UTF-8 text, unquoted; floats in plain decimal, never an exponent
// (text::f32_display / f64_display: 1, -0.5, NaN, inf, -inf); integers in
// decimal; ValueArray the element texts joined by ", "; ValueVid / ValueEid
// the VidMsg / EidMsg text; ValueVertex "vid: [..], properties: [..]";
// ValueEdge "eid: [..], properties: [..]"; ValuePath "Path: [\n<path>\n]";
// ValuePathWithProperty
//   "PathWithProperty: [\npath: [\n<path or None>\n], \nproperties: [..]\n]";
// the schema variants the multi-line debug form of their payload.
//
// A ValueStr payload that is not valid UTF-8 has no text: the process stops
// with a message on standard error (velmora::stop_process).

#include <cstdio>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/proto/common.pb.h"
#include "common/util/table_printer.h"

namespace velmora::proto {

using ValueList = google::protobuf::RepeatedPtrField<common::ValueMsg>;

void append_text_form(std::string& out, const common::VidMsg& vid);
void append_text_form(std::string& out, const common::EidMsg& eid);
void append_text_form(std::string& out, const common::PathMsg& path);
void append_text_form(std::string& out, const common::ValueMsg& value);

std::string text_form(const common::VidMsg& vid);
std::string text_form(const common::EidMsg& eid);
std::string text_form(const common::PathMsg& path);
std::string text_form(const common::ValueMsg& value);

// The text forms of `values` in order, joined by ", "; "" for no values.
void append_value_vec(std::string& out, const ValueList& values);
std::string fmt_value_vec(const ValueList& values);

// The result table of `data_set`: with `with_header`, a title row of the
// header texts; then one row per `row`, one cell per value, where a value
// without a value is the cell "null" and a value whose text contains "#skip"
// makes no cell but widens a neighbouring cell of the row by one column: the
// skipped count goes to the row's last cell when the next text cell arrives,
// or at the end of the row (skips before the row's first cell wait for it).
TextTable data_set_table(const common::DataSetMsg& data_set, bool with_header);

// Prints data_set_table(data_set, with_header) on standard output. Write
// errors are ignored.
void printstd(const common::DataSetMsg& data_set, bool with_header);

}  // namespace velmora::proto
