/*
 * Reads a TOML configuration file, flattens its top-level tables into one table keyed
 * "<section>_<entry>", and serves typed lookups that stop the process on a missing or mistyped
 * key. create reads the file with read_whole_file and hands the text to from_toml_text, which
 * redacts parse errors before they reach any message. ConfigValue wraps a pointer to a node in the
 * owning Table; its accessors go through node_of and toml++ casts that yield null on a kind
 * mismatch. The get_value_into specializations share require, stop_wrong_kind and
 * stop_out_of_range, so every failure message names only the key and the expected type.
 */
#include "tools/common/config_manager/config_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"

namespace velmora {

// Wraps toml::table so that the header can forward-declare Table and hold it through a unique_ptr.
struct ConfigManager::Table {
  toml::table table;
};

namespace {

// The TOML node behind a ConfigValue (nullptr for nothing).
const toml::node* node_of(const void* node) { return static_cast<const toml::node*>(node); }

// Reads the whole file with POSIX open and read in 64 KiB chunks, retrying any call interrupted by
// a signal (EINTR); an empty file gives an empty string.
Result<std::string> read_whole_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // errno is read at once, before another call can overwrite it.
  if (fd < 0) return Err(from_io_error(errno));

  std::string contents;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return Err(from_io_error(err));
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

// toml++ sometimes quotes the offending bytes of the document in its
// description ("expected 'true', saw 'tru'"). The configuration holds the
// server password, so a description that quotes anything is cut back to its
// leading context ("Error while parsing boolean"); the line and column still
// point at the fault.
std::string redacted_description(std::string_view description) {
  size_t quote = description.find('\'');
  if (quote == std::string_view::npos) return std::string(description);
  size_t context_end = description.find(": ");
  // The cut falls at the first quote or the first ": ", whichever comes earlier. "Error while
  // parsing boolean: expected 'true', saw 'tru'" keeps "Error while parsing boolean", and
  // "expected 'x'" keeps "expected" once the trailing blank is trimmed.
  size_t end = std::min(quote, context_end);
  std::string_view kept = description.substr(0, end);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == ',' || kept.back() == ':'))
    kept.remove_suffix(1);
  return std::string(kept);
}

using Kind = ConfigValue::Kind;

// Any node type outside the switch falls through to kNone, as toml::node_type::none does.
Kind kind_of(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return Kind::kTable;
    case toml::node_type::array:
      return Kind::kArray;
    case toml::node_type::string:
      return Kind::kString;
    case toml::node_type::integer:
      return Kind::kInteger;
    case toml::node_type::floating_point:
      return Kind::kFloat;
    case toml::node_type::boolean:
      return Kind::kBoolean;
    case toml::node_type::date:
      return Kind::kDate;
    case toml::node_type::time:
      return Kind::kTime;
    case toml::node_type::date_time:
      return Kind::kDateTime;
    case toml::node_type::none:
      break;
  }
  return Kind::kNone;
}

// Names carry their article so that messages read "expected a string, found an integer".
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kTable:
      return "a table";
    case Kind::kArray:
      return "an array";
    case Kind::kString:
      return "a string";
    case Kind::kInteger:
      return "an integer";
    case Kind::kFloat:
      return "a float";
    case Kind::kBoolean:
      return "a boolean";
    case Kind::kDate:
      return "a date";
    case Kind::kTime:
      return "a time";
    case Kind::kDateTime:
      return "a date-time";
    case Kind::kNone:
      break;
  }
  return "nothing";
}

// The value under `key`, stopping the process when there is none.
ConfigValue require(const ConfigManager& config, std::string_view key) {
  const ConfigValue value = config.get(key);
  // When the key is absent, get has already printed the not-found line, so the stop message
  // follows it on the console.
  if (!value) stop_process(fmt::format("config {} is required and has no default", key));
  return value;
}

[[noreturn]] void stop_wrong_kind(std::string_view key, std::string_view expected, const ConfigValue& value) {
  stop_process(fmt::format("config {}: expected {}, found {}", key, expected, kind_name(value.kind())));
}

[[noreturn]] void stop_out_of_range(std::string_view key, std::string_view expected) {
  stop_process(fmt::format("config {}: expected {}, found an integer out of range", key, expected));
}

// For uint32_t, 42 gives 42, while -1 and 4294967296 both stop as out of range. The cast to
// uint64_t is exact because negatives are rejected first.
template <class Unsigned>
Unsigned get_unsigned(const ConfigManager& config, std::string_view key, std::string_view expected) {
  const ConfigValue value = require(config, key);
  const std::optional<int64_t> integer = value.as_integer();
  if (!integer.has_value()) stop_wrong_kind(key, expected, value);
  const int64_t v = *integer;
  // TOML integers are signed 64-bit, so the widest unsigned reach is INT64_MAX.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<Unsigned>::max())
    stop_out_of_range(key, expected);
  return static_cast<Unsigned>(v);
}

}  // namespace

ConfigManager ConfigManager::create(const std::string& path) {
  Result<std::string> contents = read_whole_file(path);
  if (!contents.ok()) {
    stop_process(
        fmt::format("cannot read config file {}: {}", text::quoted(path), contents.error().to_string()));
  }
  Result<ConfigManager> config = from_toml_text(*contents);
  if (!config.ok()) {
    stop_process(fmt::format("invalid config file {}: {}", text::quoted(path), config.error().to_string()));
  }
  // Moves the finished ConfigManager out of the Result.
  return std::move(config).value();
}

Result<ConfigManager> ConfigManager::from_toml_text(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    // Line and column mark the start of the faulty region, so the location survives the redaction
    // of the description.
    const toml::source_position& at = e.source().begin;
    return Err(ErrorCode::ConfigFileError(fmt::format("not valid TOML at line {}, column {}: {}", at.line,
                                                      at.column, redacted_description(e.description()))));
  }

  ConfigManager config;
  // toml::table keeps its keys in a std::map, ordered by byte value, so
  // sections and their entries are visited in ascending byte order and a
  // later name wins when two flattened keys coincide.
  for (const auto& [section_name, section] : doc) {
    // Every top-level entry must be a table; a bare `port = 1` at the top fails the whole load.
    const toml::table* entries = section.as_table();
    if (entries == nullptr) {
      return Err(ErrorCode::ConfigFileError(fmt::format("top-level entry {} is {}, not a table",
                                                        text::quoted(section_name.str()),
                                                        kind_name(kind_of(section.type())))));
    }
    for (const auto& [entry_key, value] : *entries) {
      std::string key;
      key.reserve(section_name.str().size() + 1 + entry_key.str().size());
      // [log] file_path = "x" becomes "log_file_path". Section "a_b" with entry "c" and section
      // "a" with entry "b_c" both give "a_b_c", and "a_b" is visited last, so its value stays.
      key.append(section_name.str()).append("_").append(entry_key.str());
      // visit calls the lambda with the node as its concrete type, so insert_or_assign stores a
      // node of the same type under the flat key.
      value.visit([&](const auto& node) { config.values_->table.insert_or_assign(key, node); });
    }
  }
  return config;
}

// The private default constructor allocates an empty Table, so a fresh instance is never in the
// null, moved-from state.
ConfigManager::ConfigManager() : values_(std::make_unique<Table>()) {}

// Copying deep-copies the table; a copy of a moved-from instance is null too and reads as empty.
ConfigManager::ConfigManager(const ConfigManager& other)
    : values_(other.values_ ? std::make_unique<Table>(*other.values_) : nullptr) {}

ConfigManager& ConfigManager::operator=(const ConfigManager& other) {
  // ConfigValues handed out earlier by this instance point into the table that is replaced here,
  // so they dangle after the assignment.
  if (this != &other) values_ = other.values_ ? std::make_unique<Table>(*other.values_) : nullptr;
  return *this;
}

// A move hands over the table pointer and leaves `other` null; ConfigValues taken from `other`
// still point at the same nodes, which this instance now owns.
ConfigManager::ConfigManager(ConfigManager&& other) noexcept = default;
ConfigManager& ConfigManager::operator=(ConfigManager&& other) noexcept = default;
// Defined here, where Table is complete, as std::unique_ptr<Table> requires for its deleter.
ConfigManager::~ConfigManager() = default;

ConfigValue ConfigManager::find(std::string_view key) const {
  // table.get matches the exact key and gives null when it is absent, which ConfigValue reports as
  // nothing.
  return ConfigValue(values_ ? values_->table.get(key) : nullptr);
}

ConfigValue ConfigManager::get(std::string_view key) const {
  const ConfigValue value = find(key);
  if (!value.found()) {
    // The not-found line goes to stdout, not to the log.
    fmt::print(stdout, "config {} not found\n", key);
    // A stop may follow at once, and it ends the process without flushing.
    std::fflush(stdout);
  }
  return value;
}

template <>
uint64_t ConfigManager::get_value_into<uint64_t>(std::string_view key) const {
  // The upper limit comes from TOML itself: 9223372036854775807 is the largest value that passes.
  return get_unsigned<uint64_t>(*this, key, "a 64-bit unsigned integer");
}

template <>
uint32_t ConfigManager::get_value_into<uint32_t>(std::string_view key) const {
  return get_unsigned<uint32_t>(*this, key, "a 32-bit unsigned integer");
}

template <>
int64_t ConfigManager::get_value_into<int64_t>(std::string_view key) const {
  // Any TOML integer fits, so this path has no range check.
  const ConfigValue value = require(*this, key);
  const std::optional<int64_t> integer = value.as_integer();
  if (!integer.has_value()) stop_wrong_kind(key, "a 64-bit signed integer", value);
  return *integer;
}

template <>
std::string ConfigManager::get_value_into<std::string>(std::string_view key) const {
  const ConfigValue value = require(*this, key);
  const std::optional<std::string_view> str = value.as_string();
  if (!str.has_value()) stop_wrong_kind(key, "a string", value);
  // Copied out of the node, so the result outlives the ConfigManager.
  return std::string(*str);
}

template <>
bool ConfigManager::get_value_into<bool>(std::string_view key) const {
  const ConfigValue value = require(*this, key);
  const std::optional<bool> boolean = value.as_boolean();
  if (!boolean.has_value()) stop_wrong_kind(key, "a boolean", value);
  return *boolean;
}

ConfigValue::Kind ConfigValue::kind() const {
  const toml::node* n = node_of(node_);
  // nothing reads as kNone, the same as an unknown node type.
  return n == nullptr ? Kind::kNone : kind_of(n->type());
}

std::optional<std::string_view> ConfigValue::as_string() const {
  const toml::node* n = node_of(node_);
  const toml::value<std::string>* v = n == nullptr ? nullptr : n->as_string();
  if (v == nullptr) return std::nullopt;
  // The view points into the node's string and lives as long as the owning ConfigManager.
  return std::string_view(v->get());
}

std::optional<int64_t> ConfigValue::as_integer() const {
  const toml::node* n = node_of(node_);
  const toml::value<int64_t>* v = n == nullptr ? nullptr : n->as_integer();
  if (v == nullptr) return std::nullopt;
  // A TOML float gives nullopt here; as_integer does not convert it.
  return v->get();
}

std::optional<bool> ConfigValue::as_boolean() const {
  const toml::node* n = node_of(node_);
  const toml::value<bool>* v = n == nullptr ? nullptr : n->as_boolean();
  if (v == nullptr) return std::nullopt;
  return v->get();
}

size_t ConfigValue::size() const {
  const toml::node* n = node_of(node_);
  if (n == nullptr) return 0;
  if (const toml::array* array = n->as_array()) return array->size();
  if (const toml::table* table = n->as_table()) return table->size();
  // Scalars and nothing both count 0, so a loop over size() does no work on them.
  return 0;
}

ConfigValue ConfigValue::operator[](size_t index) const {
  const toml::node* n = node_of(node_);
  const toml::array* array = n == nullptr ? nullptr : n->as_array();
  // toml::array::get gives null past the end, so an index out of range yields nothing rather than
  // failing.
  return array == nullptr ? ConfigValue() : ConfigValue(array->get(index));
}

ConfigValue ConfigValue::operator[](std::string_view key) const {
  const toml::node* n = node_of(node_);
  const toml::table* table = n == nullptr ? nullptr : n->as_table();
  // The key is matched exactly within this one table.
  return table == nullptr ? ConfigValue() : ConfigValue(table->get(key));
}

}  // namespace velmora
