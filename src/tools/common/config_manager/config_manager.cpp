#include "tools/common/config_manager/config_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"

namespace velmora {
namespace {

Result<std::string> read_whole_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(from_io_error(errno));

  std::string contents;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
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
  size_t end = std::min(quote, context_end);
  std::string_view kept = description.substr(0, end);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == ',' || kept.back() == ':'))
    kept.remove_suffix(1);
  return std::string(kept);
}

std::string_view kind_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// The value under `key`, stopping the process when there is none.
const toml::node& require(const ConfigManager& config, std::string_view key) {
  const toml::node* node = config.get(key);
  if (node == nullptr) stop_process(fmt::format("config {} is required and has no default", key));
  return *node;
}

[[noreturn]] void stop_wrong_kind(std::string_view key, std::string_view expected, const toml::node& node) {
  stop_process(fmt::format("config {}: expected {}, found {}", key, expected, kind_name(node.type())));
}

[[noreturn]] void stop_out_of_range(std::string_view key, std::string_view expected) {
  stop_process(fmt::format("config {}: expected {}, found an integer out of range", key, expected));
}

template <class Unsigned>
Unsigned get_unsigned(const ConfigManager& config, std::string_view key, std::string_view expected) {
  const toml::node& node = require(config, key);
  const toml::value<int64_t>* integer = node.as_integer();
  if (integer == nullptr) stop_wrong_kind(key, expected, node);
  int64_t v = integer->get();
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
  return std::move(config).value();
}

Result<ConfigManager> ConfigManager::from_toml_text(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return Err(ErrorCode::ConfigFileError(fmt::format("not valid TOML at line {}, column {}: {}", at.line,
                                                      at.column, redacted_description(e.description()))));
  }

  ConfigManager config;
  // toml::table keeps its keys in a std::map, ordered by byte value, so
  // sections and their entries are visited in ascending byte order and a
  // later name wins when two flattened keys coincide.
  for (const auto& [section_name, section] : doc) {
    const toml::table* entries = section.as_table();
    if (entries == nullptr) {
      return Err(ErrorCode::ConfigFileError(fmt::format("top-level entry {} is {}, not a table",
                                                        text::quoted(section_name.str()),
                                                        kind_name(section.type()))));
    }
    for (const auto& [entry_key, value] : *entries) {
      std::string key;
      key.reserve(section_name.str().size() + 1 + entry_key.str().size());
      key.append(section_name.str()).append("_").append(entry_key.str());
      value.visit([&](const auto& node) { config.values_.insert_or_assign(key, node); });
    }
  }
  return config;
}

const toml::node* ConfigManager::get(std::string_view key) const {
  const toml::node* node = values_.get(key);
  if (node == nullptr) {
    fmt::print(stdout, "config {} not found\n", key);
    // A stop may follow at once, and it ends the process without flushing.
    std::fflush(stdout);
  }
  return node;
}

template <>
uint64_t ConfigManager::get_value_into<uint64_t>(std::string_view key) const {
  return get_unsigned<uint64_t>(*this, key, "a 64-bit unsigned integer");
}

template <>
uint32_t ConfigManager::get_value_into<uint32_t>(std::string_view key) const {
  return get_unsigned<uint32_t>(*this, key, "a 32-bit unsigned integer");
}

template <>
int64_t ConfigManager::get_value_into<int64_t>(std::string_view key) const {
  const toml::node& node = require(*this, key);
  const toml::value<int64_t>* integer = node.as_integer();
  if (integer == nullptr) stop_wrong_kind(key, "a 64-bit signed integer", node);
  return integer->get();
}

template <>
std::string ConfigManager::get_value_into<std::string>(std::string_view key) const {
  const toml::node& node = require(*this, key);
  const toml::value<std::string>* str = node.as_string();
  if (str == nullptr) stop_wrong_kind(key, "a string", node);
  return str->get();
}

template <>
bool ConfigManager::get_value_into<bool>(std::string_view key) const {
  const toml::node& node = require(*this, key);
  const toml::value<bool>* boolean = node.as_boolean();
  if (boolean == nullptr) stop_wrong_kind(key, "a boolean", node);
  return boolean->get();
}

}  // namespace velmora
