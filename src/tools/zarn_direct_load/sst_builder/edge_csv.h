#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error/result.h"
#include "common/proto/common.pb.h"
#include "tools/common/config_manager/config_manager.h"

// The edge builder. EdgeCSV is a namespace, as VertexCSV is.
namespace velmora::zarn_direct_load::EdgeCSV {

// Converts one sorted CSV file of edges of the type `schema`, between the
// vertex-type pair schema.vertex_type_pair(pair_index) and in one direction
// (0 out-edges, 1 in-edges), into two new SST files of graph `id` sharing one
// random UUID in <import_tmp_dir>/sst:
//   <uuid>_edge.sst         edge key        -> property record
//   <uuid>_edge_prefix.sst  type-prefix key -> 00
// Both key layouts are those of EdgeKey; for direction 1 the destination
// vertex takes the key's first place. Blocks the calling thread for the whole
// file; concurrent calls on different files are safe.
//
// Field 0 is the source oid and field 1 the destination oid (unsigned 64-bit
// decimal, low 50 bits kept); with schema.rankable() the last field is the
// signed 64-bit rank. The header names every property of the schema. Rows
// must come in the order that makes both files' keys ascend (by the first
// vertex's oid descending, then the second's, then rank -1, -2, ... before
// the largest non-negative rank down to 0).
//
// A record the reader rejects, a cell that does not convert (an empty cell in
// a property that is neither nullable nor a string included) and a record
// that cannot be encoded are logged and skipped in both files; a key out of
// order is logged and skipped in its own file only. An oid that is not an
// unsigned 64-bit decimal number, and a direction other than 0 and 1 (checked
// before anything is read), stop the process.
//
// Returns success once the whole file was read, skipped rows or not. The two
// files are a pair: when either would hold no entry, neither is kept, and
// every failure leaves neither behind. Fails with IoError (the CSV file
// missing or unreadable, the SST folder or files not writable),
// ConfigNotFound / ConfigFileError (import_tmp_dir), SchemaNotMatch
// (pair_index outside vertex_type_pair, a header with fewer than two columns
// or without a column for a property), or ValueTransformError "Fail to parse
// int: ..." for a rank that is not a signed 64-bit decimal number.
Status build_sst(const std::filesystem::path& path, const ConfigManager& config, uint32_t id, uint64_t pair_index,
                 const common::EdgeSchemaMsg& schema, uint32_t direction);

}  // namespace velmora::zarn_direct_load::EdgeCSV
