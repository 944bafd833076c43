#pragma once

// What a database of ingested SST files holds, per key family, as stable
// lines that a test or a script can compare.
//
// First one count line per group, in key-kind order, then by graph id and by
// type or index id:
//   vertices graph=7 type=1 count=5
//   out_edges graph=7 type=3 count=4        (from the "_edge" files)
//   in_edges graph=7 type=3 count=4
//   out_edge_prefixes graph=7 type=3 count=4 (from the "_edge_prefix" files)
//   in_edge_prefixes graph=7 type=3 count=4
//   normal_index graph=7 index=4 count=5
//   pk_index graph=7 index=2 count=5
//   unknown count=1                         (keys of no family; only when some)
//   total count=32
// then, with a listing of N, the first N entries of each group in key order,
// the groups in the same order:
//   vertex graph=7 type=1 oid=42 vid=<decimal> value=<hex of the record>
//   out_edge graph=7 type=3 src_type=1 src_oid=42 dst_type=2 dst_oid=7 rank=5 value=<hex>
//   in_edge ...                             (the same fields, the edge's own
//                                            source and destination)
//   out_edge_prefix ... / in_edge_prefix ...
//   normal_index graph=7 index=4 values=<hex> type=1 oid=42
//   pk_index graph=7 index=2 values=<hex> type=1 oid=42
//   unknown key=<hex> value=<hex>
// rank=none for a key without rank bytes; values= holds the index binary
// between the leading 8 bytes and the vertex; a primary-key entry whose value
// is not 8 bytes shows value=<hex> in place of type= and oid=. Hex is
// upper-case, two digits per byte, no separators; oid is the low 50 bits of
// the vid. Every line ends with "\n".

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error/result.h"

namespace rocksdb {
class DB;
}

namespace velmora::testing {

// The report of every entry of `db`, with the first `list` entries of each
// group (0: counts only). Fails with KvdbError when iterating fails.
Result<std::string> dump_database(rocksdb::DB& db, size_t list);

// The same for the database in `db_dir`, opened read-only (so a running
// server may keep it open). Fails with KvdbError when it cannot be opened.
Result<std::string> dump_database_at(const std::filesystem::path& db_dir, size_t list);

}  // namespace velmora::testing
