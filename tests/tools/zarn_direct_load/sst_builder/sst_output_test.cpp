#include "tools/zarn_direct_load/sst_builder/sst_output.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/text.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

using ::testing::ElementsAre, ::testing::HasSubstr, ::testing::StartsWith;
using namespace test_support;

using PutOutcome = SstOutput::PutOutcome;
using FinishOutcome = SstOutput::FinishOutcome;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SstOutputTest, RefusedKeyLeavesTheWriterUsable) {
  TempDir dir;
  Result<SstOutput> out = SstOutput::open(dir.path() / "a.sst");
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(*out->put(std::string_view("k2"), "v2"), PutOutcome::kWritten);
  EXPECT_EQ(*out->put(std::string_view("k2"), "again"), PutOutcome::kOutOfOrder);
  EXPECT_EQ(out->refusal_text(), "Invalid argument: Keys must be added in strict ascending order.");
  EXPECT_EQ(*out->put(std::string_view("k1"), "v1"), PutOutcome::kOutOfOrder);
  EXPECT_EQ(*out->put(std::string_view("k3"), "v3"), PutOutcome::kWritten);
  EXPECT_EQ(out->entries(), 2u);
  EXPECT_EQ(out->file_name(), "a.sst");
  EXPECT_EQ(*out->finish(), FinishOutcome::kFinished);
  EXPECT_THAT(read_sst(dir.path() / "a.sst"),
              ElementsAre(SstEntry{bytes("k2"), bytes("v2")}, SstEntry{bytes("k3"), bytes("v3")}));
}

// Until its finish the file lies under a name the upload does not take: a
// run killed in mid-file leaves no "<name>.sst" behind.
TEST(SstOutputTest, OnlyAFinishedFileCarriesItsName) {
  TempDir dir;
  Result<SstOutput> out = SstOutput::open(dir.path() / "a.sst");
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(*out->put(std::string_view("k1"), "v1"), PutOutcome::kWritten);
  ASSERT_EQ(*out->put(std::string_view("k2"), "v2"), PutOutcome::kWritten);
  EXPECT_THAT(list_files(dir.path()), ElementsAre(dir.path() / "a.sst.partial"));
  EXPECT_EQ(out->path(), dir.path() / "a.sst");
  EXPECT_EQ(out->file_name(), "a.sst");
  EXPECT_EQ(*out->finish(), FinishOutcome::kFinished);
  EXPECT_THAT(list_files(dir.path()), ElementsAre(dir.path() / "a.sst"));
  EXPECT_THAT(read_sst(dir.path() / "a.sst"),
              ElementsAre(SstEntry{bytes("k1"), bytes("v1")}, SstEntry{bytes("k2"), bytes("v2")}));
  // A finished file outlives its output.
  out = Err(ErrorCode::UnknownError("dropped"));
  EXPECT_THAT(list_files(dir.path()), ElementsAre(dir.path() / "a.sst"));

  EXPECT_TRUE(is_partial_sst_name("a.sst.partial"));
  EXPECT_TRUE(is_partial_sst_name("x_edge_prefix.sst.partial"));
  EXPECT_FALSE(is_partial_sst_name("a.sst"));
  EXPECT_FALSE(is_partial_sst_name("a.partial"));
  EXPECT_FALSE(is_partial_sst_name("a.sst.partial.bak"));
}

// The finished file cannot take its name (a folder holds it): the error
// names both paths, and nothing of ours is left.
TEST(SstOutputTest, FailedRenameRemovesTheFinishedFile) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "taken.sst";
  Result<SstOutput> out = SstOutput::open(path);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(*out->put(std::string_view("k"), "v"), PutOutcome::kWritten);
  std::filesystem::create_directory(path);
  const Result<FinishOutcome> finished = out->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(finished.error().message(),
              StartsWith("failed to rename finished sst file " + text::quoted(path.native() + ".partial") + " to " +
                         text::quoted(path.native()) + ", error = "));
  EXPECT_THAT(finished.error().message(), HasSubstr("(os error 21)"));
  EXPECT_THAT(list_files(dir.path()), ElementsAre(path));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(out->finish().ok());  // settled
}

TEST(SstOutputTest, EmptyOrUnfinishedFilesAreRemoved) {
  TempDir dir;
  {
    Result<SstOutput> out = SstOutput::open(dir.path() / "empty.sst");
    ASSERT_TRUE(out.ok());
    EXPECT_THAT(list_files(dir.path()), ElementsAre(dir.path() / "empty.sst.partial"));
    EXPECT_EQ(*out->finish(), FinishOutcome::kEmptyRemoved);
    EXPECT_TRUE(list_files(dir.path()).empty());
    EXPECT_FALSE(out->finish().ok());  // settled: nothing more to finish
  }
  {
    Result<SstOutput> out = SstOutput::open(dir.path() / "dropped.sst");
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(*out->put(std::string_view("k"), "v"), PutOutcome::kWritten);
  }  // destroyed before finish
  {
    Result<SstOutput> out = SstOutput::open(dir.path() / "discarded.sst");
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(*out->put(std::string_view("k"), "v"), PutOutcome::kWritten);
    out->discard();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "discarded.sst.partial"));
  }
  EXPECT_TRUE(list_files(dir.path()).empty());
}

TEST(SstOutputTest, OpenFailureNamesTheFile) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "no_such_folder" / "x.sst";
  Result<SstOutput> out = SstOutput::open(path, SstOutput::OpenFailureLog::kNone);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(out.error().message(), StartsWith("failed to open sst_writer for file " +
                                                text::quoted(path.native()) + ", error = IO error: "));
  EXPECT_THAT(out.error().message(), HasSubstr("No such file or directory"));
}

// Makes writes beyond `limit` bytes of any file fail, as on a full disk
// (the file-size limit, with its signal ignored so that the write fails with
// EFBIG instead), until the guard ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// RocksDB keeps a failed write of a put to itself (the put still succeeds)
// and reports it when finishing; the file must not survive either way.
TEST(SstOutputTest, WriteFailureDuringPutsEndsTheFileAtFinish) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "full.sst";
  Result<SstOutput> out = SstOutput::open(path);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  Result<FinishOutcome> finished = Err(ErrorCode::UnknownError("not run"));
  {
    const FileSizeLimit limit(64 * 1024);
    // Values that do not compress, 4 MiB in all: more than the writer buffers.
    std::mt19937_64 random(1);
    std::string value(4096, '\0');
    for (int i = 0; i < 1024; ++i) {
      for (char& c : value) c = static_cast<char>(random());
      Result<PutOutcome> put = out->put(fmt::format("{:08}", i), value);
      if (!put.ok()) {
        // A put failure other than key order ends the file at once.
        EXPECT_THAT(put.error().message(), StartsWith("sst writer put failed for file "));
        break;
      }
    }
    finished = out->finish();
  }
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(finished.error().message(), StartsWith("failed to finish sst_writer for file " +
                                                     text::quoted(path.native()) + ", error = IO error: "));
  EXPECT_TRUE(list_files(dir.path()).empty());
}

TEST(SstOutputTest, FolderIsCreatedOnceAcrossConcurrentCallers) {
  TempDir dir;
  const ConfigManager config = testing_util::sst_config(dir.path() / "a" / "b");
  std::vector<Result<std::filesystem::path>> results(8, Err(ErrorCode::UnknownError("not run")));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = prepare_sst_folder(config); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, dir.path() / "a" / "b" / "sst");
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "sst"));
  EXPECT_NE(new_sst_stem(), new_sst_stem());
}

// assign_cell must give what Value::from_string_value gives, into a slot that
// still holds an earlier row's value, and refuse an empty cell only where the
// property is not nullable and the type has no empty value.
TEST(AssignCellTest, AgreesWithFromStringValue) {
  struct Case {
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {"int32", "42"},         {"int32", "-7"},
      {"int32", "+5"},         {"int32", "abc"},
      {"int32", "2147483648"}, {"int32", " 1"},
      {"int8", "200"},         {"byte", "255"},
      {"byte", "256"},         {"int64", "-9223372036854775808"},
      {"bigint", "12"},        {"uint64", "18446744073709551615"},
      {"uint64", "-1"},        {"uint32", "4294967296"},
      {"float", "1.5"},        {"float", "x"},
      {"double", "2.5e3"},     {"double", "1e400"},
      {"double", "-"},         {"bool", "true"},
      {"bool", "yes"},         {"string", "abc"},
      {"string", ""},          {"text", "t"},
      {"date", "2024-01-15"},  {"timestamp", "2024-01-15 10:20:30"},
      {"date", "15/01/2024"},  {"uuid", "00112233-4455-6677-8899-aabbccddeeff"},
      {"json", "{\"a\":1}"},   {"nosuchtype", "x"},
  };
  for (const Case& c : cases) {
    for (const bool nullable : {true, false}) {
      for (const char* text : {c.text, ""}) {
        SCOPED_TRACE(std::string(c.type) + " " + text + (nullable ? " nullable" : ""));
        const ValueType type = ValueType::from(c.type);
        Result<Value> expected = Value::from_string_value(text, type);
        for (Value slot :
             {Value::String("an earlier row's text"), Value::Int32(1), Value::Text("t"), Value()}) {
          const Status s = assign_cell(slot, text, type, nullable, "p");
          if (expected.ok() && (nullable || !expected->is_none())) {
            ASSERT_TRUE(s.ok()) << s.error().to_string();
            EXPECT_EQ(slot, *expected);
          } else if (expected.ok()) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), ErrorCode::ValueTransformError(
                                     "empty value for the property \"p\", which is not nullable"));
          } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), expected.error());
          }
        }
      }
    }
  }
}

// The row loops' reading: records the reader rejects are logged, counted and
// skipped, non-ASCII text that is UTF-8 is read like any other, and a read
// failure ends the reading with its IoError.
TEST(NextCsvRecordTest, SkipsRejectedRecordsAndStopsAtAReadFailure) {
  const TempDir dir;
  std::shared_ptr<LogCapture> logs = capture_logs("tools=info");
  const std::filesystem::path csv = dir.write("rows.csv", "a,b\n1,2\n3\n\xC3\xA9,4\n\xFF,5\n6,7\n");
  Result<CsvReader> reader = CsvReader::open(csv, CsvDialect{});
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->headers().ok());
  CsvRecord record;
  RecordCounts counts;
  Status failure;
  std::vector<std::string> rows;
  while (next_csv_record(*reader, record, counts, failure)) rows.push_back(record.debug_string());
  EXPECT_TRUE(failure.ok());
  EXPECT_THAT(rows, ElementsAre(R"(CsvRecord(["1", "2"]))", "CsvRecord([\"\xC3\xA9\", \"4\"])",
                                R"(CsvRecord(["6", "7"]))"));
  EXPECT_EQ(counts.read, 5u);
  EXPECT_EQ(counts.rejected, 2u);
  const std::vector<std::string> errors = messages_at(logs->take(), "ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0],
              StartsWith("csv parse error: CSV error: record 2 (line: 3, byte: 8): found record with 1 "
                         "fields"));
  EXPECT_THAT(errors[1],
              StartsWith("csv parse error: CSV error: record 4 (line: 5, byte: 15): invalid UTF-8"));

  // A directory opens but cannot be read; the header was not asked for, so
  // the first read reports the failure.
  const std::filesystem::path folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  Result<CsvReader> unreadable = CsvReader::open(folder, CsvDialect{});
  ASSERT_TRUE(unreadable.ok());
  RecordCounts failed_counts;
  EXPECT_FALSE(next_csv_record(*unreadable, record, failed_counts, failure));
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_EQ(failed_counts.read, 1u);
  EXPECT_EQ(failed_counts.rejected, 1u);
  EXPECT_THAT(messages_at(logs->take(), "ERROR"), ElementsAre(HasSubstr("(os error 21)")));
}

// A row read straight from its texts must convert, fail, log and encode as
// the same row through Values, also when its cell turns from a value into an
// empty text on the next row and back.
TEST(RowRecordTest, ReadsCellsAsTheValuePathDoes) {
  struct Case {
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {"int32", "-7"},          {"int32", "2147483648"}, {"byte", "255"},
      {"byte", "x"},            {"int64", "-9223372036854775808"},
      {"bigint", "12"},         {"uint64", "18446744073709551615"},
      {"uint64", "-1"},         {"uint32", "4294967295"},  {"float", "-0.0"},
      {"float", "1.5e39"},      {"double", "12345.678"}, {"double", "nan"},
      {"double", "1e"},         {"bool", "true"},        {"bool", "false"},
      {"bool", "TRUE"},         {"string", "a,\"b\""},     {"text", "t"},
      {"date", "2024-02-29"},   {"date", "2023-02-29"},  {"date", "15-Jan-2024"},
      {"datetime", "2024-01-15 10:20:30"},
      {"timestamp", "1969-12-31 23:59:59"},              {"time", "10:20"},
      // Types the parts cannot hold keep every row on the Value path.
      {"uuid", "00112233-4455-6677-8899-aabbccddeeff"},  {"json", "{\"a\":1}"},
  };
  const TempDir dir;
  std::shared_ptr<LogCapture> logs = capture_logs("tools=trace");
  const auto quoted = [](std::string_view text) {
    std::string q = "\"";
    for (const char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  // A nullable property with a null bit, one that is not nullable, and a
  // nullable one whose position has no bit (its null cannot be written).
  struct Nulls {
    bool nullable;
    kv::NullIndexMap map;
    const char* name;
  };
  const Nulls null_cases[] = {
      {true, kv::NullIndexMap{{1, 0}}, " nullable"}, {false, {}, ""}, {true, {}, " nullable, no bit"}};
  for (const Case& c : cases) {
    for (const Nulls& n : null_cases) {
      const bool nullable = n.nullable;
      SCOPED_TRACE(std::string(c.type) + " " + c.text + n.name);
      // Three rows: the text, an empty cell, the text again; the oid column
      // only makes the second field.
      const std::string row = quoted(c.text) + ",1\n";
      const std::filesystem::path csv = dir.write("cells.csv", "p,_oid\n" + row + "\"\",1\n" + row);
      const CellPlan cell{0, ValueType::from(c.type), nullable, "p"};
      const kv::NullIndexMap& nulls = n.map;
      struct Path {
        std::vector<bool> converted;
        std::vector<std::string> records;
        std::vector<std::string> errors;
      } paths[2];
      for (const bool direct : {true, false}) {
        Path& path = paths[direct ? 0 : 1];
        Result<CsvReader> reader = CsvReader::open(csv, CsvDialect{});
        ASSERT_TRUE(reader.ok());
        ASSERT_TRUE(reader->headers().ok());
        RowRecord record(1, std::span<const CellPlan>(&cell, 1), nulls, direct, 2);
        CsvRecord fields;
        logs->take();
        while (*reader->read_record(fields)) {
          record.set_leading(0, 0x0102030405060708);
          const bool converted = record.convert(fields);
          path.converted.push_back(converted);
          if (!converted) continue;
          const Result<std::span<const uint8_t>> r = record.encode();
          path.records.push_back(r.ok() ? text::byte_list(*r) : r.error().to_string());
        }
        path.errors = messages_at(logs->take(), "ERROR");
      }
      EXPECT_EQ(paths[0].converted, paths[1].converted);
      EXPECT_EQ(paths[0].records, paths[1].records);
      EXPECT_EQ(paths[0].errors, paths[1].errors);
    }
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
