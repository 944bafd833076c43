/*
 * Tests for CsvWriter and CsvRecordEncoder. Each writing test makes a writer with
 * CsvWriter::create, writes records, flushes or lets the writer go out of scope, and compares the
 * file bytes with an expected string. The quoting cases also read the file back with a CsvReader
 * of the same dialect, to check that what is written parses to the same fields. Other tests cover
 * field-count checks, record order as records fill and overflow the buffer, truncation on create,
 * and how OS errors are reported.
 */
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::zarn_direct_load {
namespace {

using namespace test_support;

// Each case writes one record and expects exact bytes. Reading it back as the header row must give
// the same fields, so every quote or doubling is tested from both sides.
TEST(CsvWriterTest, QuotesOnlyWhereNeededAndEndsRecordsWithLf) {
  struct WriteCase {
    const char* name;
    CsvDialect dialect;
    std::vector<std::string_view> fields;
    std::string expected;
  };
  // Dialects are given as delimiter, quote and escape, the order the trace in the next test reads
  // them in.
  const WriteCase cases[] = {
      {"plain fields", {',', '"', '\\'}, {"a", " b ", ""}, "a, b ,\n"},
      {"a lone empty field is quoted, so it is not an empty line", {',', '"', '\\'}, {""}, "\"\"\n"},
      {"a field with the delimiter is quoted", {',', '"', '\\'}, {"0, 0, 7", "42"}, "\"0, 0, 7\",42\n"},
      {"a quote inside is doubled", {',', '"', '\\'}, {"say \"hi\"", "x"}, "\"say \"\"hi\"\"\",x\n"},
      {"CR and LF force quotes", {',', '"', '\\'}, {"a\nb", "c\rd"}, "\"a\nb\",\"c\rd\"\n"},
      // Outside quotes the reader takes the escape byte as it is; inside them it
      // would drop it, so there it is written twice.
      {"the escape byte is doubled inside quotes only", {',', '"', '\\'}, {"a\\b", "\\\"", "x"},
       "a\\b,\"\\\\\"\"\",x\n"},
      {"an escape byte that is the quote is a doubled quote", {',', '"', '"'}, {"a\"b,"}, "\"a\"\"b,\"\n"},
      {"other delimiter and quote", {'|', '\'', '\\'}, {"a|b", "it's", "a,b\"c"}, "'a|b'|'it''s'|a,b\"c\n"},
      // Fields are searched a word at a time: a special byte in each place.
      {"a special byte after the first word or in a short tail", {',', '"', '\\'},
       {"abcdefghij,k", "abcdefgh", "abcdefgh\nx", "ab\"", "q\r", "12345678abcdefg,"},
       "\"abcdefghij,k\",abcdefgh,\"abcdefgh\nx\",\"ab\"\"\",\"q\r\",\"12345678abcdefg,\"\n"},
      {"quote and escape bytes to double in every word, side by side and in the tail", {',', '"', '\\'},
       {"a,bcdefgh\"ijklmn\\\"opqrstu\"\"", "12345678,\\"},
       "\"a,bcdefgh\"\"ijklmn\\\\\"\"opqrstu\"\"\"\"\",\"12345678,\\\\\"\n"},
  };
  // One directory and one file name serve all cases; each create starts the file over, which a
  // later test checks.
  TempDir dir;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir.path() / "out.csv";
    {
      Result<CsvWriter> writer = CsvWriter::create(path, c.dialect);
      ASSERT_TRUE(writer.ok());
      ASSERT_TRUE(writer->write_record(std::span<const std::string_view>(c.fields)).ok());
      ASSERT_TRUE(writer->flush().ok());
    }
    EXPECT_EQ(read_file(path), c.expected);
    // The reader of the same dialect gives the fields back unchanged.
    Result<CsvReader> reader = CsvReader::open(path, c.dialect);
    ASSERT_TRUE(reader.ok());
    // The single written record is the first line, so headers() returns it.
    Result<std::span<const std::string_view>> back = reader->headers();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::vector<std::string_view>(back->begin(), back->end()), c.fields);
  }
}

// byte_list_form tells how a list of digits, commas and spaces is encoded. It is quoted when the
// dialect's delimiter is one of those bytes, and bare when no special byte is. kAsAnyField applies
// when the quote or escape byte, or a digit delimiter, clashes with them.
TEST(CsvWriterTest, ByteListFormIsWhatTheFieldEncodingGives) {
  using Form = CsvRecordEncoder::ByteListForm;
  struct FormCase {
    CsvDialect dialect;
    Form form;
  };
  const FormCase cases[] = {
      {{',', '"', '\\'}, Form::kQuoted},     {{' ', '"', '\\'}, Form::kQuoted},
      {{'|', '"', '\\'}, Form::kBare},       {{'\t', '\'', '\''}, Form::kBare},
      {{'5', '"', '\\'}, Form::kAsAnyField}, {{',', '0', '\\'}, Form::kAsAnyField},
      {{'|', '"', ' '}, Form::kAsAnyField},   {{'|', ',', ','}, Form::kAsAnyField},
  };
  // Both lists hold only digits, commas and spaces, the bytes the form is judged on.
  const std::string_view lists[] = {"0, 0, 7", "255, 10, 100, 3, 0, 0, 0, 0, 19, 250, 5, 1"};
  for (const FormCase& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.dialect.delimiter)) + static_cast<char>(c.dialect.quote) +
                 static_cast<char>(c.dialect.escape));
    const CsvRecordEncoder encoder(c.dialect);
    EXPECT_EQ(encoder.byte_list_form(), c.form);
    // kAsAnyField makes no promise about the bytes, so there is nothing to compare.
    if (c.form == Form::kAsAnyField) continue;
    for (const std::string_view list : lists) {
      // The form must hold whether the list is the lone field of its record or one of two.
      for (const size_t field_count : {size_t{1}, size_t{2}}) {
        std::string field;
        encoder.append_field(list, field_count, field);
        const std::string q = c.form == Form::kQuoted ? std::string(1, encoder.quote()) : "";
        EXPECT_EQ(field, q + std::string(list) + q);
      }
    }
  }
}

// The first record sets the field count. A longer or a shorter record later is refused, and a
// refused record adds no bytes.
TEST(CsvWriterTest, FieldCountIsFixedByTheFirstRecord) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "out.csv";
  {
    Result<CsvWriter> writer = CsvWriter::create(path, CsvDialect{});
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write_record({"1", "2"}).ok());
    Status more = writer->write_record({"1", "2", "3"});
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().kind(), ErrorCode::Kind::StringParseError);
    EXPECT_EQ(more.error().message(), "CSV error: found record with 3 fields, but the previous record has 2 fields");
    EXPECT_FALSE(writer->write_record({"1"}).ok());
    // An owned vector of strings is accepted as well as a braced list of views.
    const std::vector<std::string> owned = {"3", "4"};
    EXPECT_TRUE(writer->write_record(owned).ok());
  }  // the destructor flushes
  EXPECT_EQ(read_file(path), "1,2\n3,4\n");
}

// Small records interleave with records larger than kBufferSize. The expected string checks that
// no bytes are lost or reordered when the writer switches between buffering and direct writes.
TEST(CsvWriterTest, KeepsOrderAcrossBufferAndLongRecords) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "out.csv";
  // Three buffers long, so it cannot fit in the buffer.
  const std::string big(3 * CsvWriter::kBufferSize, 'x');
  // The quote inside forces quoting and is doubled, so the encoded field is longer than the raw
  // one.
  const std::string big_quoted = "a\"" + std::string(CsvWriter::kBufferSize, 'y');
  std::string expected;
  {
    Result<CsvWriter> writer = CsvWriter::create(path, CsvDialect{});
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(writer->write_record({n, "v"}).ok());
      expected += n + ",v\n";
      if (i == 500) {
        ASSERT_TRUE(writer->write_record({big, big_quoted}).ok());
        expected += big + ",\"a\"\"" + std::string(CsvWriter::kBufferSize, 'y') + "\"\n";
      }
      if (i == 700) {
        // Records encoded apart and written as they are, one longer than the buffer.
        const CsvRecordEncoder encoder(CsvDialect{});
        std::string encoded;
        const std::vector<std::string> a = {"p,q", "r"};
        const std::vector<std::string> b = {big, "s"};
        encoder.append_encoded(std::span<const std::string>(a), encoded);
        encoder.append_encoded(std::span<const std::string>(b), encoded);
        ASSERT_TRUE(writer->write_encoded(encoded).ok());
        expected += "\"p,q\",r\n" + big + ",s\n";
      }
    }
    ASSERT_TRUE(writer->flush().ok());
  }
  EXPECT_EQ(read_file(path), expected);
}

// Old content must be gone after create, and a failed create reports the OS message with its error
// number.
TEST(CsvWriterTest, CreateTruncatesAndReportsTheOsText) {
  TempDir dir;
  const std::filesystem::path path = dir.write("out.csv", "old content that must go\n");
  {
    Result<CsvWriter> writer = CsvWriter::create(path, CsvDialect{});
    ASSERT_TRUE(writer.ok());
  }
  EXPECT_EQ(read_file(path), "");

  // The parent directories do not exist, so the open itself fails.
  Result<CsvWriter> bad = CsvWriter::create(dir.path() / "no" / "such" / "dir.csv", CsvDialect{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_EQ(bad.error().message(), "No such file or directory (os error 2)");
}

// Every write to /dev/full fails. Depending on buffering, the failure shows in write_record or
// only in flush, so either one is accepted.
TEST(CsvWriterTest, FullDeviceIsReportedByWriteOrFlush) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Result<CsvWriter> writer = CsvWriter::create("/dev/full", CsvDialect{});
  ASSERT_TRUE(writer.ok());
  bool failed = false;
  // 2000 records of 11 bytes each are more than the buffer, so a write should be attempted before
  // the loop ends.
  for (int i = 0; i < 2000 && !failed; ++i) failed = !writer->write_record({"0123456789"}).ok();
  if (!failed) failed = !writer->flush().ok();
  EXPECT_TRUE(failed);
  // A second flush fails again, which shows that the unwritten bytes are kept rather than dropped
  // after the first error.
  Status again = writer->flush();  // what was not written is still held
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_NE(again.error().message().find("(os error 28)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::zarn_direct_load
