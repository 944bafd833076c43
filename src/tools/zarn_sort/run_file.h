#pragma once

// Run files: sorted sequences of packed records (packed_record.h), written
// and read back sequentially through one buffer each.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "common/error/result.h"
#include "tools/zarn_sort/packed_record.h"

namespace velmora::zarn_sort {

// An open file with its path and buffer. Movable, not copyable; closes the
// file when destroyed.
struct BufferedFile {
  BufferedFile() = default;
  BufferedFile(int fd, std::filesystem::path path, size_t buffer_size);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  ~BufferedFile();

  int fd = -1;
  std::filesystem::path path;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};

// Appends bytes to a new file. The destructor closes the file without
// flushing what is still buffered (finish() does that).
class RunWriter {
 public:
  // Creates (or truncates) `path`. Fails with IoError naming the path.
  static Result<RunWriter> create(const std::filesystem::path& path, size_t buffer_size);

  Status append(std::string_view bytes);
  // Writes out the buffer and closes the file; IoError naming the path.
  Status finish();

 private:
  explicit RunWriter(BufferedFile file) : file_(std::move(file)) {}
  Status write_all(const char* data, size_t size);

  BufferedFile file_;
  size_t used_ = 0;
};

// Reads the packed records of a run file in order. The buffer starts at
// `buffer_size` and grows only to hold a record larger than itself.
class RunReader {
 public:
  // Opens `path`. Fails with IoError naming the path.
  static Result<RunReader> open(const std::filesystem::path& path, size_t buffer_size);

  // Moves to the next record: true when there is one (then current() holds
  // it until the next call), false at the end. Fails with IoError on a read
  // failure, and with DecodeFail when the file ends inside a record or
  // holds bytes that are no record.
  Result<bool> next();
  const PackedView& current() const { return current_; }

 private:
  explicit RunReader(BufferedFile file) : file_(std::move(file)) {}
  // Keeps the bytes from pos_ on, moves them to the front and reads more
  // behind them, growing the buffer to at least `want` bytes. False at the
  // end of the file.
  Result<bool> refill(size_t want);

  BufferedFile file_;
  size_t end_ = 0;
  size_t pos_ = 0;
  bool eof_ = false;
  PackedView current_;
};

}  // namespace velmora::zarn_sort
