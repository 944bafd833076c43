#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error/result.h"
#include "common/proto/common.pb.h"
#include "tools/common/config_manager/config_manager.h"

// The vertex builders. VertexCSV is a namespace so that its operations can be
// declared in the headers of their own files.
namespace velmora::zarn_direct_load::VertexCSV {

// Converts one sorted CSV file of vertices of the type `schema` into one new
// SST file <import_tmp_dir>/sst/<random UUID>.sst of graph `id`: per row the
// 16-byte vertex key and the property record. Blocks the calling thread for
// the whole file; concurrent calls on different files are safe.
//
// The file has a header row naming every property other than "_oid"; the oid
// is field N-1 of every row (N = the schema's property count), and the rows
// come by strictly decreasing oid, so that the keys ascend. When the schema
// has an "_oid" property, a header that names "_oid" must do so at column
// N-1 only (the index row encoders read the oid by that name); a header
// that does not name it at all is read as before. A record the
// reader rejects, a cell that does not convert (an empty cell in a property
// that is neither nullable nor a string included), a record that cannot be
// encoded and a key out of order are logged and skipped. An oid that is not
// an unsigned 64-bit decimal number stops the process.
//
// Returns success once the whole file was read, skipped rows or not; a file
// that gave no entry leaves no SST file. Fails, leaving no SST file behind,
// with IoError (the CSV file missing or unreadable, the SST folder or file
// not writable), ConfigNotFound / ConfigFileError (import_tmp_dir), or
// SchemaNotMatch (a header without a column for a property, or with fewer
// than N columns, or naming "_oid" at a column other than N-1 of a schema
// with an "_oid" property; a schema without properties), before any entry
// is written.
Status build_sst(const std::filesystem::path& path, const ConfigManager& config, uint32_t id,
                 const common::VertexSchemaMsg& schema);

}  // namespace velmora::zarn_direct_load::VertexCSV
