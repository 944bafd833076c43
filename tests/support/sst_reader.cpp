/*
 * Reads a RocksDB SST file back into key/value byte vectors the caller owns, for comparison in
 * tests. Any open, checksum or iteration error is reported as a test failure.
 */
#include "support/sst_reader.h"

#include <memory>

#include <gtest/gtest.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>

namespace velmora::test_support {

// gtest finds this through argument-dependent lookup and uses it to print entries in failure
// messages.
void PrintTo(const SstEntry& e, std::ostream* os) {
  *os << "{key: " << ::testing::PrintToString(e.key) << ", value: " << ::testing::PrintToString(e.value) << "}";
}

std::vector<SstEntry> read_sst(const std::filesystem::path& path) {
  rocksdb::Options options;
  rocksdb::SstFileReader reader(options);
  rocksdb::Status s = reader.Open(path.native());
  if (!s.ok()) {
    ADD_FAILURE() << "cannot open sst file " << path << ": " << s.ToString();
    return {};
  }
  s = reader.VerifyChecksum();
  if (!s.ok()) {
    ADD_FAILURE() << "checksum of sst file " << path << ": " << s.ToString();
    return {};
  }
  std::vector<SstEntry> entries;
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key();
    const rocksdb::Slice v = it->value();
    // Key and value Slices point into the reader's buffers and stay valid only until the iterator
    // moves, so the bytes are copied.
    entries.push_back({std::vector<uint8_t>(k.data(), k.data() + k.size()),
                       std::vector<uint8_t>(v.data(), v.data() + v.size())});
  }
  // Valid() also turns false on an error, so status() is what tells an early stop from the end of
  // the file.
  if (!it->status().ok()) ADD_FAILURE() << "reading sst file " << path << ": " << it->status().ToString();
  return entries;
}

}  // namespace velmora::test_support
