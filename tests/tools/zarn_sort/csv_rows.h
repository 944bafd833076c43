#pragma once

// CSV files as lists of records, written with the project's CSV encoder and
// read back with its CSV reader.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tools/zarn_direct_load/sst_builder/csv_reader.h"
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"

namespace velmora::testing_csv {

using Rows = std::vector<std::vector<std::string>>;

// The records encoded in `dialect`, back to back.
inline std::string csv_text(const Rows& rows, zarn_direct_load::CsvDialect dialect = {}) {
  const zarn_direct_load::CsvRecordEncoder encoder(dialect);
  std::string text;
  for (const auto& row : rows) encoder.append_encoded(std::span<const std::string>(row), text);
  return text;
}

// Every record of a CSV file, the first (the header) included; a read error
// fails the current test.
inline Rows read_csv(const std::filesystem::path& path, zarn_direct_load::CsvDialect dialect = {}) {
  Rows rows;
  Result<zarn_direct_load::CsvReader> reader = zarn_direct_load::CsvReader::open(path, dialect);
  if (!reader.ok()) {
    ADD_FAILURE() << reader.error().to_string();
    return rows;
  }
  Result<std::span<const std::string_view>> header = reader->headers();
  if (!header.ok() || header->empty()) return rows;
  rows.emplace_back(header->begin(), header->end());
  zarn_direct_load::CsvRecord record;
  for (;;) {
    Result<bool> more = reader->read_record(record);
    if (!more.ok()) {
      ADD_FAILURE() << more.error().to_string();
      break;
    }
    if (!*more) break;
    rows.emplace_back(record.begin(), record.end());
  }
  return rows;
}

}  // namespace velmora::testing_csv
