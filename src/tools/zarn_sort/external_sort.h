#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error/result.h"
#include "tools/zarn_direct_load/sst_builder/csv_reader.h"
#include "tools/zarn_sort/sort_key.h"

namespace velmora::zarn_sort {

struct SortSettings {
  SortRule rule;
  zarn_direct_load::CsvDialect dialect;
  // The most memory the process may hold: from 16 MiB up its own code and
  // libraries (about 6 MiB) fit in it beside the records, their keys and the
  // buffers; a smaller budget gives half of itself to those. At least 4 KiB
  // is used.
  uint64_t memory_bytes = uint64_t{256} << 20;
  // Where the run files go, in a folder of their own that is removed when
  // the sort ends; empty: beside the output.
  std::filesystem::path run_dir;
};

struct SortStats {
  uint64_t rows = 0;          // records sorted (without the header)
  uint64_t runs = 0;          // sorted runs written to disk; 0 when it all fit in memory
  uint64_t merge_passes = 0;  // merges of runs into runs, before the last merge
  bool output_written = true;
};

// Sorts one CSV file of the dialect into `output`, in the order of
// `settings.rule` (sort_key.h). Records with equal keys keep their input
// order, so the builders, which keep the first of equal keys, keep the first
// of the input.
//
// Vertex and edge files: the header stays first; an empty file gives an
// empty output. Index files have no header: the output gets the one of
// SortKeyMaker::index_header, and an empty file gives no output at all
// (output_written false; it would hold no entry either way).
//
// Records are read with the project's CSV reader and written with its CSV
// writer: fields come out as they were read, quoted where the writer needs
// it, with LF line ends. When the records do not fit into the memory budget,
// sorted runs go to disk and are merged (several passes when they are too
// many to merge at once).
//
// The output is written under a temporary name in its folder and renamed
// into place at the end, so it either appears whole or not at all (an
// existing file of that name is replaced); run files are removed on every
// way out. Fails, naming the input and the line where one applies, with the
// reader's error (IoError, StringParseError for a field count, Utf8Error),
// StringParseError for a field the order cannot read, IoError for the output
// or the run files, DecodeFail for a run file that does not read back.
Result<SortStats> sort_csv_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                const SortSettings& settings);

}  // namespace velmora::zarn_sort
