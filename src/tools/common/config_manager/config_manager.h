#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error/result.h"

namespace velmora {

// The tool's whole configuration: one TOML file whose top-level tables
// (sections) are flattened into a single map from "<section>_<entry>" to the
// entry's TOML value. Only one level is flattened: an entry that is itself a
// table is stored whole under "<section>_<entry>".
//
// There are no defaults. Built once on the main thread and read-only from then
// on, so concurrent reads of one instance are safe. Copies are deep; every
// conversion task gets its own.
class ConfigManager {
 public:
  // Reads, parses and flattens the file at `path`. A file that cannot be read,
  // is not valid UTF-8 or TOML, or has a top-level entry that is not a table
  // stops the process (stop_process) with a message naming the file.
  static ConfigManager create(const std::string& path);

  // The same flattening over TOML text already in memory. Fails with
  // ConfigFileError instead of stopping.
  static Result<ConfigManager> from_toml_text(std::string_view toml_text);

  // The value stored under `key`, or nullptr after printing
  // "config <key> not found" and a line end on standard output. The pointer
  // lives as long as this instance.
  const toml::node* get(std::string_view key) const;

  // The value under `key` converted to T, for T in {uint64_t, uint32_t,
  // int64_t, std::string, bool}. No value changes kind on the way (a string is
  // never a number, a float never an integer, an integer never a boolean);
  // uint64_t takes 0..INT64_MAX, uint32_t 0..UINT32_MAX. An absent key prints
  // the line of get() and stops the process; a value of another kind or out
  // of range stops it too. The stop message names the key and the expected
  // type but never the value, since secrets live in this file.
  template <class T>
  T get_value_into(std::string_view key) const {
    static_assert(sizeof(T) == 0, "get_value_into supports uint64_t, uint32_t, int64_t, std::string, bool");
  }

 private:
  ConfigManager() = default;

  // The flattened map; toml::table copies deeply and keeps lookups by exact
  // key (a '.' in a key is not a path separator here).
  toml::table values_;
};

template <>
uint64_t ConfigManager::get_value_into<uint64_t>(std::string_view key) const;
template <>
uint32_t ConfigManager::get_value_into<uint32_t>(std::string_view key) const;
template <>
int64_t ConfigManager::get_value_into<int64_t>(std::string_view key) const;
template <>
std::string ConfigManager::get_value_into<std::string>(std::string_view key) const;
template <>
bool ConfigManager::get_value_into<bool>(std::string_view key) const;

}  // namespace velmora
