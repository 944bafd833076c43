#pragma once

// Helpers for the SST builder tests: reading SST files back with RocksDB's
// own reader, listing the SST folder, capturing the "tools" log lines, and a
// configuration over a temporary folder.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>

#include "common/velmora_log/dispatcher.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load::testing_util {

struct SstEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;

  friend bool operator==(const SstEntry& a, const SstEntry& b) = default;
};

inline void PrintTo(const SstEntry& e, std::ostream* os) {
  *os << "{key: " << ::testing::PrintToString(e.key) << ", value: " << ::testing::PrintToString(e.value)
      << "}";
}

// Every entry of the SST file at `path`, in file order, after RocksDB has
// opened the file and verified its block checksums. A file RocksDB cannot
// read fails the current test and gives no entries.
inline std::vector<SstEntry> read_sst(const std::filesystem::path& path) {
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
    entries.push_back({std::vector<uint8_t>(k.data(), k.data() + k.size()),
                       std::vector<uint8_t>(v.data(), v.data() + v.size())});
  }
  if (!it->status().ok()) ADD_FAILURE() << "reading sst file " << path << ": " << it->status().ToString();
  return entries;
}

// The regular files of `folder`, sorted by name; none when it does not exist.
inline std::vector<std::filesystem::path> list_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// A configuration with the comma dialect and import_tmp_dir = `tmp_dir`.
inline ConfigManager sst_config(const std::filesystem::path& tmp_dir, std::string_view extra_toml = {}) {
  std::string toml = "[import]\ncsv_delimiter = \",\"\ncsv_quote = '\"'\ncsv_escape = '\\'\ntmp_dir = '";
  toml += tmp_dir.native();
  toml += "'\n";
  toml += extra_toml;
  Result<ConfigManager> config = ConfigManager::from_toml_text(toml);
  if (!config.ok()) ADD_FAILURE() << config.error().to_string();
  return std::move(config).value();
}

// Collects formatted log lines.
class CaptureSink final : public velmora_log::LineSink {
 public:
  void write_line(std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  bool flush(std::chrono::steady_clock::time_point) override { return true; }

  // The lines written since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs, once per process, the only log destination: `filter` (for
// example "tools=trace"), lines of the level, the target and the message
// only ("ERROR tools: csv parse error: ..."). Later calls return the same
// sink, emptied. A test binary that uses it must not install another
// dispatcher.
inline std::shared_ptr<CaptureSink> capture_logs(std::string_view filter = "tools=debug") {
  static std::shared_ptr<CaptureSink> sink = [filter] {
    auto s = std::make_shared<CaptureSink>();
    auto dispatcher = std::make_unique<velmora_log::Dispatcher>();
    velmora_log::VelmoraFormatter formatter;
    formatter.show_time = false;
    formatter.show_thread_name = false;
    formatter.show_thread_id = false;
    formatter.show_file = false;
    formatter.show_line = false;
    dispatcher->add({velmora_log::Filter::parse(filter), formatter, s});
    EXPECT_TRUE(velmora_log::install_dispatcher(std::move(dispatcher)));
    return s;
  }();
  sink->take();
  return sink;
}

// The messages of the captured lines of one level ("ERROR", "INFO", ...),
// without the level, the target and the line feed, in order.
inline std::vector<std::string> messages_at(const std::vector<std::string>& lines, std::string_view level) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t target_end = line.find(": ");
    if (target_end == std::string::npos) continue;
    const std::string_view head = std::string_view(line).substr(0, target_end);
    if (head.substr(0, head.find_last_of(' ')).find(level) == std::string_view::npos) continue;
    std::string message = line.substr(target_end + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace velmora::zarn_direct_load::testing_util
