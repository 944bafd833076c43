#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error/result.h"

namespace velmora::file_system {

struct ChecksumAndSize {
  uint32_t crc32 = 0;  // CRC-32 (IEEE 802.3) of the whole content
  uint64_t size = 0;   // size in bytes from the file's metadata
};

// The CRC-32 and the size of the file at `path`. The file is read once in
// 1 MiB pieces through one buffer, and the size is taken from the same open
// file after reading, so both numbers describe one file even if the path is
// replaced meanwhile. An empty file gives CRC 0 and size 0.
//
// Fails with IoError (from the error number) when the file cannot be opened,
// read or examined. Thread-safe; keeps no state between calls.
Result<ChecksumAndSize> calc_checksum_and_size(const std::filesystem::path& path);

}  // namespace velmora::file_system
