#pragma once

#include "common/data_type/msgpack/reader.h"
#include "common/error/result.h"
#include "common/proto/common.pb.h"

// Readers of the protobuf messages of package `common` in their MessagePack
// form: each message is a record whose fields are the message's fields in
// declaration order (position = place in the array form = integer key in the
// map form), keyed by the protobuf field names. ValueMsg is a record of one
// field, `object`, whose value is the one-of as an externally tagged
// enumeration of its 20 variants (index = tag - 1, names "ValueBool" ...).
//
// Each reader takes the reader at the first byte of the message's value and
// returns a new message, built exactly as the protobuf decoder would build it;
// on failure nothing of the partly read message is kept. The value and schema
// messages call each other (PropertyMsg.default_value is a ValueMsg, and the
// one-of holds schema messages); the reader's nesting limit bounds the depth.
// Thread-safe: the field tables are built once, on first use.

namespace velmora::msgpack {

Result<common::VidMsg> read_vid_msg(Reader& r);
Result<common::EidMsg> read_eid_msg(Reader& r);
Result<common::VertexMsg> read_vertex_msg(Reader& r);
Result<common::EdgeMsg> read_edge_msg(Reader& r);
Result<common::SubPathMsg> read_sub_path_msg(Reader& r);
Result<common::PathMsg> read_path_msg(Reader& r);
Result<common::PathWithProMsg> read_path_with_pro_msg(Reader& r);
Result<common::ArrayMsg> read_array_msg(Reader& r);
Result<common::ValueMsg> read_value_msg(Reader& r);

Result<common::GraphMsg> read_graph_msg(Reader& r);
Result<common::VertexSchemaMsg> read_vertex_schema_msg(Reader& r);
Result<common::EdgeSchemaMsg> read_edge_schema_msg(Reader& r);
Result<common::IndexSchemaMsg> read_index_schema_msg(Reader& r);
Result<common::PropertyMsg> read_property_msg(Reader& r);
Result<common::IndexPropertyMsg> read_index_property_msg(Reader& r);
Result<common::VertexTypePairMsg> read_vertex_type_pair_msg(Reader& r);
Result<common::PartitionSchemaMsg> read_partition_schema_msg(Reader& r);

// Whether the field tables agree with the compiled message descriptors; an
// InternalError naming the first disagreement otherwise. Every reader above
// fails with that error too, so a .proto change cannot be misread silently.
Status check_message_tables();

}  // namespace velmora::msgpack
