#pragma once

// Result documents as the server sends them in a ClientResponse's `data`:
// the MessagePack form of a DataSet, [column_names, rows], each row
// [data, count], each value the one-entry map {variant name: payload}
// (a VertexKey's payload is its bare vid, None is the bare name).

#include <string>
#include <vector>

#include "common/data_type/value.h"

namespace velmora::testing {

struct DocumentRow {
  std::vector<Value> data;
  int32_t count = 0;
};

// Values of the kinds None, Boolean, Int64, Int32, UInt64, UInt32, Double,
// String, Text, Vector and VertexKey; any other kind aborts the test binary.
std::string result_document(const std::vector<std::string>& column_names,
                            const std::vector<DocumentRow>& rows);

// The label row: [Vector of UInt32 ids, Vector of String labels].
DocumentRow label_row(const std::vector<uint32_t>& ids, const std::vector<std::string>& labels);

}  // namespace velmora::testing
