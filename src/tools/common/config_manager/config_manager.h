#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/result.h"

namespace velmora {

// One value of the configuration as ConfigManager::get finds it, or nothing.
// A read-only view into the ConfigManager it came from, valid as long as that
// instance; cheap to copy. Every accessor is safe on nothing and on a value of
// another kind, and then gives nothing (nullopt, 0, an empty view).
class ConfigValue {
 public:
  enum class Kind : uint8_t {
    kNone,
    kString,
    kInteger,
    kFloat,
    kBoolean,
    kDate,
    kTime,
    kDateTime,
    kArray,
    kTable
  };

  ConfigValue() = default;

  // Whether there is a value at all.
  bool found() const { return node_ != nullptr; }
  explicit operator bool() const { return found(); }
  Kind kind() const;

  // The value of a string, an integer or a boolean; nothing for every other
  // kind (an integer is never a boolean, a string never a number).
  std::optional<std::string_view> as_string() const;
  std::optional<int64_t> as_integer() const;
  std::optional<bool> as_boolean() const;

  // An array's elements or a table's entries, counted and looked up.
  size_t size() const;
  ConfigValue operator[](size_t index) const;
  ConfigValue operator[](std::string_view key) const;

 private:
  friend class ConfigManager;
  explicit ConfigValue(const void* node) : node_(node) {}

  // The value's TOML node, owned by the ConfigManager; opaque here so that
  // no user of the configuration needs the TOML library.
  const void* node_ = nullptr;
};

// The tool's whole configuration: one TOML file whose top-level tables
// (sections) are flattened into a single map from "<section>_<entry>" to the
// entry's TOML value. Only one level is flattened: an entry that is itself a
// table is stored whole under "<section>_<entry>".
//
// There are no defaults. Built once on the main thread and read-only from then
// on, so concurrent reads of one instance are safe. Copies are deep; every
// conversion task gets its own. A moved-from instance reads as empty.
class ConfigManager {
 public:
  // Reads, parses and flattens the file at `path`. A file that cannot be read,
  // is not valid UTF-8 or TOML, or has a top-level entry that is not a table
  // stops the process (stop_process) with a message naming the file.
  static ConfigManager create(const std::string& path);

  // The same flattening over TOML text already in memory. Fails with
  // ConfigFileError instead of stopping.
  static Result<ConfigManager> from_toml_text(std::string_view toml_text);

  ConfigManager(const ConfigManager& other);
  ConfigManager& operator=(const ConfigManager& other);
  ConfigManager(ConfigManager&& other) noexcept;
  ConfigManager& operator=(ConfigManager&& other) noexcept;
  ~ConfigManager();

  // The value stored under `key`, or nothing after printing
  // "config <key> not found" and a line end on standard output. The value
  // lives as long as this instance.
  ConfigValue get(std::string_view key) const;

  // The value stored under `key`, or nothing, without the not-found line:
  // for keys that may be left out.
  ConfigValue find(std::string_view key) const;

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
  struct Table;

  ConfigManager();

  // The flattened map, a TOML table: it copies deeply and keeps lookups by
  // exact key (a '.' in a key is not a path separator here). Null only in a
  // moved-from instance.
  std::unique_ptr<Table> values_;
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
