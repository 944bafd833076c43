#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/error/result.h"
#include "common/proto/common.pb.h"
#include "store/kv/utils/coding.h"
#include "tools/common/config_manager/config_manager.h"

// The index SST builders. IndexCSV is a namespace, as VertexCSV is.
namespace velmora::zarn_direct_load::IndexCSV {

// Converts one sorted encoded index file into one new SST file
// <import_tmp_dir>/sst/<random UUID>.sst. Blocks the calling thread for the
// whole file; concurrent calls on different files are safe.
//
// Input, in the configured CSV dialect: a header row (never an entry), then
// one record per entry in strictly ascending byte order of the key. The first
// field is the key text, the key bytes as decimal numbers 0..255 joined by
// single commas ("0,0,0,7,0,7,0,3,128,0,0,0,0,0,0,42"; each number may carry
// a leading "+"). A primary-key file ends every record with the vertex's
// _oid (unsigned 64-bit decimal); its key fields come first, one per index
// property, and only the first is the entry's key.
//
// Entries, in file order:
//   build_sst_pkoid   key -> ~vid, 8 bytes big-endian, with
//                     vid = (vertex_type_id << 55) | (oid & (2^50 - 1))
//   build_sst_normal  key -> 00
// A record the reader rejects, a key text that is not such a list, and a key
// not greater than the last accepted one are logged and skipped. An _oid that
// is not an unsigned 64-bit decimal number stops the process.
//
// Returns success once the whole file was read, skipped rows or not; a file
// that gave no entry leaves no SST file. Fails, leaving no SST file behind,
// with IoError (the input missing or unreadable, the SST folder or file not
// writable), ConfigNotFound / ConfigFileError (import_tmp_dir), or
// SchemaNotMatch (a header with fewer columns than a record needs: one for a
// normal index, two for the primary key). Of the schemas only
// vertex_schema.vertex_type_id() is used; index_schema is logged at DEBUG.
Status build_sst_pkoid(const std::filesystem::path& csv_path, const ConfigManager& config,
                       const common::VertexSchemaMsg& vertex_schema, const common::IndexSchemaMsg& index_schema);
Status build_sst_normal(const std::filesystem::path& csv_path, const ConfigManager& config);

// Reads a key text into `out` (cleared first): false, with `out` unspecified,
// for a text that is not one or more numbers 0..255, each an optional "+" and
// one or more decimal digits, joined by single commas.
bool parse_key_text(std::string_view text, kv::Bytes& out);

// Reads the key texts of one sorted file, as parse_key_text does. The keys of
// such a file ascend, so one key mostly shares its leading bytes with the key
// before it, and its text the leading numbers: the numbers of the text prefix
// that the two share, up to a comma, are taken from the key before, and only
// the rest of the text is read. Any order of texts is read correctly; the
// reuse only saves the most when they come sorted. One reader per file; not
// thread-safe.
class KeyTextReader {
 public:
  // Reads `text`: false for a text that is not the grammar, and the key is
  // then unspecified.
  bool read(std::string_view text);
  // The key of the last successful read; valid until the next read.
  std::span<const uint8_t> key() const { return {key_.data(), key_size_}; }

 private:
  // key_[0, key_size_) is the key. The text of the last key read is
  // text_[0, text_size_), and commas_[k] is the offset in it of the comma
  // after number k, for each number but the last; text_size_ is 0 after a
  // failed read. The three vectors only grow, and are kept long enough for
  // any key of the text in hand before it is read, so that reading writes
  // into them without a check per number.
  std::vector<uint8_t> key_;
  size_t key_size_ = 0;
  std::vector<char> text_;
  size_t text_size_ = 0;
  std::vector<size_t> commas_;
};

}  // namespace velmora::zarn_direct_load::IndexCSV
