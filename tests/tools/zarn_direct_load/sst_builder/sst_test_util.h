#pragma once

// What the SST builder tests share: the test helpers they use, the graph id
// they write under and the configuration they run with.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/schema_builders.h"
#include "support/sst_reader.h"
#include "support/temp_dir.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load::testing_util {

// The graph every builder test writes its keys under.
inline constexpr uint32_t kGraphId = 7;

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

}  // namespace velmora::zarn_direct_load::testing_util
