#pragma once

// SST files read back with RocksDB's own reader, never trusting the writer.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <vector>

namespace velmora::test_support {

struct SstEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;

  friend bool operator==(const SstEntry& a, const SstEntry& b) = default;
};

void PrintTo(const SstEntry& e, std::ostream* os);

// Every entry of the SST file at `path`, in file order, after RocksDB has
// opened the file and verified its block checksums. A file RocksDB cannot
// read fails the current test and gives no entries.
std::vector<SstEntry> read_sst(const std::filesystem::path& path);

}  // namespace velmora::test_support
