#pragma once

// Scratch space and configuration shared by the sst_bench benchmarks.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load::bench_util {

// The benchmarks' scratch folder, removed when the process ends.
inline const std::filesystem::path& scratch() {
  static const struct Scratch {
    std::filesystem::path path;
    Scratch() {
      path = std::filesystem::temp_directory_path() / fmt::format("velmora_sst_bench_{}", ::getpid());
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);  // best effort at exit
    }
  } s;
  return s.path;
}

inline ConfigManager bench_config() {
  Result<ConfigManager> config = ConfigManager::from_toml_text(
      fmt::format("[import]\ncsv_delimiter = \",\"\ncsv_quote = '\"'\ncsv_escape = '\\'\ntmp_dir = '{}'\n",
                  (scratch() / "tmp").native()));
  if (!config.ok()) std::abort();
  return std::move(config).value();
}

inline std::filesystem::path sst_folder() { return scratch() / "tmp" / "sst"; }

inline void clear_sst_folder() {
  std::error_code ec;
  std::filesystem::remove_all(sst_folder(), ec);
}

}  // namespace velmora::zarn_direct_load::bench_util
