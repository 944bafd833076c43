#include "tools/zarn_direct_load/sst_builder/csv_reader.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tools/zarn_direct_load/sst_builder/alloc_counter.h"
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"

namespace velmora::zarn_direct_load {
namespace {

using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr CsvDialect kComma{',', '"', '\\'};

// A data record as read: its fields, or the reader's error text.
struct Row {
  std::vector<std::string> fields;
  std::string error;
  CsvPosition position;
};

struct Parsed {
  std::vector<std::string> header;
  std::vector<Row> rows;
};

Parsed read_all(const std::filesystem::path& path, CsvDialect dialect) {
  Parsed out;
  Result<CsvReader> reader = CsvReader::open(path, dialect);
  if (!reader.ok()) {
    ADD_FAILURE() << reader.error().to_string();
    return out;
  }
  Result<std::span<const std::string_view>> header = reader->headers();
  if (!header.ok()) {
    ADD_FAILURE() << header.error().to_string();
    return out;
  }
  out.header.assign(header->begin(), header->end());
  CsvRecord record;
  for (;;) {
    Result<bool> r = reader->read_record(record);
    Row row;
    row.position = record.position();
    if (!r.ok()) {
      row.error = r.error().message();
    } else if (!*r) {
      break;
    } else {
      row.fields.assign(record.begin(), record.end());
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

using Fields = std::vector<std::string>;

std::vector<Fields> good_rows(const Parsed& p) {
  std::vector<Fields> rows;
  for (const Row& r : p.rows) {
    EXPECT_EQ(r.error, "") << "at record " << r.position.record;
    rows.push_back(r.fields);
  }
  return rows;
}

struct ReadCase {
  const char* name;
  std::string input;
  CsvDialect dialect;
  Fields header;
  std::vector<Fields> rows;
};

TEST(CsvReaderTest, ReadsFieldsByTheDialect) {
  const CsvDialect pipe{'|', '\'', '\\'};
  const ReadCase cases[] = {
      {"delimiter, quote and escape of the configuration", "a|b|c\n1|'a|b'|'x\\'y'\n", pipe, {"a", "b", "c"},
       {{"1", "a|b", "x'y"}}},
      {"doubled quote stands for one", "h\n\"a\"\"b\"\n", kComma, {"h"}, {{"a\"b"}}},
      {"escaped quote does not end the field", "h\n\"a\\\"b\"\n", kComma, {"h"}, {{"a\"b"}}},
      {"escape takes any next byte literally and is dropped", "h,i\n\"a\\nb\\\\\",\"\\,\"\n", kComma, {"h", "i"},
       {{"anb\\", ","}}},
      {"escape outside quotes is an ordinary byte", "h,i\na\\b,c\\\n", kComma, {"h", "i"}, {{"a\\b", "c\\"}}},
      {"quote inside an unquoted field is an ordinary byte", "h,i\na\"b,c\"\n", kComma, {"h", "i"},
       {{"a\"b", "c\""}}},
      {"escape equal to the quote keeps doubled quotes", "h\n\"a\"\"b\"\n", CsvDialect{',', '"', '"'}, {"h"},
       {{"a\"b"}}},
      {"CR LF inside quotes is field content", "h,i\r\n\"x\r\ny\",2\r\n", kComma, {"h", "i"}, {{"x\r\ny", "2"}}},
      {"delimiter and lone CR inside quotes", "h\n\"a,b\rc\"\n", kComma, {"h"}, {{"a,b\rc"}}},
      {"CR LF, LF and CR alone end records", "h,i\r\n1,2\n3,4\r5,6\r\n", kComma, {"h", "i"},
       {{"1", "2"}, {"3", "4"}, {"5", "6"}}},
      {"the LF of a CR LF after a record starts no record", "h\rb\r\nc\r", kComma, {"h"}, {{"b"}, {"c"}}},
      {"last record without a line end", "h,i\n1,2", kComma, {"h", "i"}, {{"1", "2"}}},
      {"last quoted field without a line end", "h\n\"1\"", kComma, {"h"}, {{"1"}}},
      {"blank lines are no records", "h,i\n\n1,2\r\n\r\n\r3,4\n\n", kComma, {"h", "i"}, {{"1", "2"}, {"3", "4"}}},
      {"blank lines before the header", "\n\r\nh\n1\n", kComma, {"h"}, {{"1"}}},
      {"no trimming", " h , i \n a ,\" b \" \n", kComma, {" h ", " i "}, {{" a ", " b  "}}},
      {"empty fields, quoted and unquoted", "a,b,c\n,\"\",\n", kComma, {"a", "b", "c"}, {{"", "", ""}}},
      {"delimiter at the end of the file gives an empty last field", "a,b\n1,", kComma, {"a", "b"}, {{"1", ""}}},
      {"bytes after the closing quote join the field", "a,b\n\"ab\"cd,e\n", kComma, {"a", "b"}, {{"abcd", "e"}}},
      {"a quoted field left open ends with the file", "a\n\"x,y\nz", kComma, {"a"}, {{"x,y\nz"}}},
      {"an escape with nothing after it ends with the file", "a\n\"x\\", kComma, {"a"}, {{"x"}}},
      {"a header only", "a,b\n", kComma, {"a", "b"}, {}},
      {"an empty file", "", kComma, {}, {}},
      {"multi-byte UTF-8 text", "名前,年齢\n\"山田, 太郎\",30\n", kComma, {"名前", "年齢"}, {{"山田, 太郎", "30"}}},
  };
  TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = read_all(dir.write("in.csv", c.input), c.dialect);
    EXPECT_EQ(p.header, c.header);
    EXPECT_EQ(good_rows(p), c.rows);
    // The same bytes cut by the end of the first buffer before each of them:
    // blank lines in front (which are no records) move them there.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(fmt::format("{} bytes in the first buffer", cut));
      const std::string moved = std::string(CsvReader::kInputBufferSize - cut, '\n') + c.input;
      const Parsed q = read_all(dir.write("in.csv", moved), c.dialect);
      EXPECT_EQ(q.header, c.header);
      EXPECT_EQ(good_rows(q), c.rows);
      if (HasFailure()) return;
    }
  }
}

// Line ends as dialect bytes, and a delimiter that is also the quote or the
// escape, would let the reader's scans disagree; a NUL byte cannot reach the
// sorter. Such a dialect reads no file.
TEST(CsvReaderTest, RefusesADialectItCannotRead) {
  TempDir dir;
  const std::filesystem::path path = dir.write("in.csv", "h\n1\n");
  struct Refused {
    CsvDialect dialect;
    const char* message;
  };
  const Refused cases[] = {
      {{'\0', '"', '\\'},
       "the delimiter is the NUL byte (0x00), which cannot separate fields: the dialect bytes are passed to the "
       "sorter as program arguments, and no program argument can hold a NUL byte"},
      {{',', '"', '\0'},
       "the escape is the NUL byte (0x00), which cannot escape bytes in quoted fields: the dialect bytes are passed "
       "to the sorter as program arguments, and no program argument can hold a NUL byte"},
      {{'\n', '"', '\\'},
       "the delimiter is a line end (LF), which cannot also separate fields, since records end at CR, LF or CR LF"},
      {{',', '\r', '\\'},
       "the quote is a line end (CR), which cannot also quote fields, since records end at CR, LF or CR LF"},
      {{',', '"', '\n'},
       "the escape is a line end (LF), which cannot also escape bytes in quoted fields, since records end at CR, "
       "LF or CR LF"},
      {{'\t', '\t', '\\'},
       "the delimiter and the quote give the same byte 0x09; the delimiter must differ from the quote and the "
       "escape (the quote may equal the escape)"},
      {{'|', '"', '|'},
       "the delimiter and the escape give the same byte '|'; the delimiter must differ from the quote and the "
       "escape (the quote may equal the escape)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.message);
    Result<CsvReader> reader = CsvReader::open(path, c.dialect);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error(), ErrorCode::InvalidValue(c.message));
  }
}

TEST(CsvReaderTest, PositionsNameRecordLineAndByte) {
  TempDir dir;
  // Header at line 1; a record with a quoted line break at line 2; a blank
  // line; then records at lines 5 and 6, the last after a CR LF.
  const std::string input = "h1,h2\n\"a\nb\",1\n\nc,2\r\nd,3\n";
  const Parsed p = read_all(dir.write("in.csv", input), kComma);
  ASSERT_EQ(p.rows.size(), 3u);
  const CsvPosition expected[] = {{6, 2, 1}, {15, 5, 2}, {20, 6, 3}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.rows[i].position.byte, expected[i].byte);
    EXPECT_EQ(p.rows[i].position.line, expected[i].line);
    EXPECT_EQ(p.rows[i].position.record, expected[i].record);
  }
}

TEST(CsvReaderTest, WrongFieldCountIsAnErrorForThatRecordOnly) {
  TempDir dir;
  const std::string input = "a,b\n1,2\n3\n4,5,6\n7,8\n";
  Result<CsvReader> reader = CsvReader::open(dir.write("in.csv", input), kComma);
  ASSERT_TRUE(reader.ok());
  CsvRecord record;
  ASSERT_TRUE(reader->read_record(record).ok());  // the header is passed over
  EXPECT_THAT(record.fields(), ElementsAre("1", "2"));

  Result<bool> fewer = reader->read_record(record);
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(fewer.error().kind(), ErrorCode::Kind::StringParseError);
  EXPECT_EQ(fewer.error().message(),
            "CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields");
  EXPECT_THAT(record.fields(), ElementsAre("3"));  // the rejected record can still be shown

  Result<bool> more = reader->read_record(record);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(),
            "CSV error: record 3 (line: 4, byte: 10): found record with 3 fields, but the previous record has 2 fields");

  Result<bool> next = reader->read_record(record);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(*next);
  EXPECT_THAT(record.fields(), ElementsAre("7", "8"));
  Result<bool> end = reader->read_record(record);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(CsvReaderTest, RejectsTextThatIsNotUtf8) {
  struct BadCase {
    const char* name;
    std::string row;
    std::string error_part;
  };
  const BadCase cases[] = {
      // A lone continuation byte in the second field.
      {"stray continuation byte", "ok,a\x80", "invalid UTF-8 in field 1 at byte 1 of the field"},
      // An overlong encoding of '/'.
      {"overlong", "\xC0\xAF,x", "invalid UTF-8 in field 0 at byte 0 of the field"},
      // A UTF-16 surrogate half encoded as UTF-8.
      {"surrogate", "\"ab\xED\xA0\x80\",x", "invalid UTF-8 in field 0 at byte 2 of the field"},
      // A sequence cut short by the field's end; valid bytes follow in the row.
      {"truncated sequence", "\xE5\xB1,x", "invalid UTF-8 in field 0 at byte 0 of the field"},
      // Beyond U+10FFFF.
      {"above the last code point", "x,\xF4\x90\x80\x80", "invalid UTF-8 in field 1 at byte 0 of the field"},
  };
  TempDir dir;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = read_all(dir.write("in.csv", "a,b\n" + c.row + "\nz,\xC3\xA9\n"), kComma);
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0].error, "CSV error: record 1 (line: 2, byte: 4): " + c.error_part);
    EXPECT_EQ(p.rows[1].error, "");
    EXPECT_EQ(p.rows[1].fields, (Fields{"z", "é"}));
  }
}

TEST(CsvReaderTest, HeaderErrorsComeFromHeaders) {
  TempDir dir;
  Result<CsvReader> reader = CsvReader::open(dir.write("in.csv", "a,\xFF\n1,2\n"), kComma);
  ASSERT_TRUE(reader.ok());
  Result<std::span<const std::string_view>> header = reader->headers();
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().kind(), ErrorCode::Kind::Utf8Error);
  EXPECT_EQ(header.error().message(),
            "CSV error: record 0 (line: 1, byte: 0): invalid UTF-8 in field 1 at byte 0 of the field");
  EXPECT_FALSE(reader->headers().ok());  // the same answer again
  // The header still fixed the field count.
  CsvRecord record;
  Result<bool> r = reader->read_record(record);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(record.fields(), ElementsAre("1", "2"));
}

TEST(CsvReaderTest, OpenAndReadFailures) {
  TempDir dir;
  Result<CsvReader> missing = CsvReader::open(dir.path() / "nope.csv", kComma);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A directory opens but cannot be read: the failure is reported once and
  // then reads as the end of the file.
  const std::filesystem::path sub = dir.path() / "sub";
  std::filesystem::create_directory(sub);
  Result<CsvReader> reader = CsvReader::open(sub, kComma);
  ASSERT_TRUE(reader.ok());
  CsvRecord record;
  Result<bool> first = reader->read_record(record);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(first.error().message(), HasSubstr("CSV error: record 0 (line: 1, byte: 0): "));
  EXPECT_THAT(first.error().message(), HasSubstr("(os error 21)"));
  Result<bool> then = reader->read_record(record);
  ASSERT_TRUE(then.ok());
  EXPECT_FALSE(*then);
}

TEST(CsvReaderTest, DiagnosticForm) {
  TempDir dir;
  Result<CsvReader> reader = CsvReader::open(dir.write("in.csv", "a,b,c\n1,\"x\"\"y\",\"t\tn\nq\\\\\"\n"), kComma);
  ASSERT_TRUE(reader.ok());
  CsvRecord record;
  ASSERT_TRUE(reader->read_record(record).ok());
  EXPECT_EQ(record.debug_string(), R"(CsvRecord(["1", "x\"y", "t\tn\nq\\"]))");
  EXPECT_EQ(fmt::format("{}", record), record.debug_string());
}

// Records that cross the end of the 8192-byte buffer, and records longer than
// it, must come out whole, with line ends split across a refill understood.
TEST(CsvReaderTest, RecordsAcrossAndBeyondTheBuffer) {
  constexpr size_t kBuf = CsvReader::kInputBufferSize;
  TempDir dir;
  {
    // The CR of a CR LF is the buffer's last byte: one line end, no blank record.
    std::string input = "h\n" + std::string(kBuf - 3, 'x') + "\r\ny\r\n";
    ASSERT_EQ(input[kBuf - 1], '\r');
    const Parsed p = read_all(dir.write("crlf.csv", input), kComma);
    EXPECT_EQ(good_rows(p), (std::vector<Fields>{{std::string(kBuf - 3, 'x')}, {"y"}}));
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[1].position.line, 3u);
    EXPECT_EQ(p.rows[1].position.byte, kBuf + 1);
  }
  {
    // A doubled quote split by the buffer end, then a long quoted field with
    // escapes and line breaks, then a short record.
    std::string head = "h,i\n\"" + std::string(kBuf - 6, 'a');  // the next byte is at kBuf - 1
    std::string input = head + "\"\"b\",1\n";
    std::string long_field;
    std::string raw = "\"";
    for (int i = 0; i < 3000; ++i) {
      long_field += "ab\"c\n,\\";
      raw += "ab\"\"c\n,\\\\";
    }
    raw += "\"";
    input += raw + ",2\n" + "z,3";
    const Parsed p = read_all(dir.write("long.csv", input), kComma);
    EXPECT_EQ(good_rows(p), (std::vector<Fields>{
                                {std::string(kBuf - 6, 'a') + "\"b", "1"}, {long_field, "2"}, {"z", "3"}}));
    ASSERT_EQ(p.rows.size(), 3u);
    EXPECT_EQ(p.rows[2].position.line, 3u + 3000u + 1u);  // 3000 line breaks inside the long field
  }
}

// The reader looks for the bytes that end a run sixteen at a time and tests
// a record for ASCII eight at a time; each kind of byte it looks for, at every
// offset across those widths.
TEST(CsvReaderTest, SpecialBytesAtEveryOffset) {
  std::string input = "h,i\n";
  std::vector<Fields> expected;
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t k = 0; k <= len; ++k) {
      const std::string a(k, 'a');
      const std::string b(len - k, 'b');
      input += a + "," + b + "\n";  // delimiter
      expected.push_back({a, b});
      input += "\"" + a + "\"\"" + b + "\",x\n";  // doubled quote
      expected.push_back({a + "\"" + b, "x"});
      input += "\"" + a + "\\\\" + b + "\",x\n";  // escape
      expected.push_back({a + "\\" + b, "x"});
      input += "\"" + a + "\r\n" + b + "\",x\r\n";  // line end inside quotes
      expected.push_back({a + "\r\n" + b, "x"});
      input += "x," + a + (k % 2 == 0 ? "\r" : "\r\n");  // line end
      expected.push_back({"x", a});
    }
  }
  TempDir dir;
  const Parsed p = read_all(dir.write("in.csv", input), kComma);
  EXPECT_EQ(good_rows(p), expected);
}

// An invalid byte, and a valid two-byte character, at every offset of a field
// in records of every length up to forty bytes.
TEST(CsvReaderTest, Utf8CheckedAtEveryOffset) {
  std::string input = "h,i\n";
  std::vector<std::string> expected;  // the error text of each record, "" when good
  std::vector<Fields> good;
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t k = 0; k < n; ++k) {
      const std::string before(k, 'a');
      const std::string after(n - k - 1, 'a');
      input += before + "\xFF" + after + ",z\n";
      expected.push_back(fmt::format("invalid UTF-8 in field 0 at byte {} of the field", k));
      input += "z," + before + "\xC3" + after + "\n";  // a lead byte without its continuation
      expected.push_back(fmt::format("invalid UTF-8 in field 1 at byte {} of the field", k));
      input += "z," + before + "\xC3\xA9" + after + "\n";
      expected.push_back("");
      good.push_back({"z", before + "\xC3\xA9" + after});
    }
  }
  TempDir dir;
  const Parsed p = read_all(dir.write("in.csv", input), kComma);
  ASSERT_EQ(p.rows.size(), expected.size());
  size_t next_good = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    if (expected[i].empty()) {
      EXPECT_EQ(p.rows[i].error, "");
      EXPECT_EQ(p.rows[i].fields, good[next_good++]);
    } else {
      EXPECT_THAT(p.rows[i].error, HasSubstr(expected[i]));
    }
  }

  // A non-ASCII escape byte is dropped from the field, which is then ASCII.
  const Parsed dropped = read_all(dir.write("esc.csv", "h,i\n\"a\xA7\"b\",c\n"), CsvDialect{',', '"', 0xA7});
  EXPECT_EQ(good_rows(dropped), (std::vector<Fields>{{"a\"b", "c"}}));
}

// What the writer writes, the reader reads back, for many records of varied
// lengths and contents that cross the buffer boundaries at every offset.
TEST(CsvReaderTest, ReadsBackWhatTheWriterWrote) {
  TempDir dir;
  const CsvDialect dialects[] = {kComma, CsvDialect{'|', '\'', '\''}, CsvDialect{'\t', '"', '"'}};
  const std::string alphabet[] = {"a", "Z", "0", " ", ",", "|", "\t", "\"", "'", "\r", "\n", "\r\n", "é", "日本"};
  for (const CsvDialect& d : dialects) {
    SCOPED_TRACE(std::string(1, static_cast<char>(d.delimiter)));
    uint64_t seed = 12345;
    const auto next = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<uint32_t>(seed >> 33);
    };
    std::vector<Fields> rows;
    for (int r = 0; r < 3000; ++r) {
      Fields row;
      for (int f = 0; f < 3; ++f) {
        std::string field;
        const uint32_t len = next() % (r % 500 == 7 ? 12000 : 40);  // now and then longer than the buffer
        for (uint32_t i = 0; i < len; ++i) field += alphabet[next() % std::size(alphabet)];
        row.push_back(field);
      }
      // A record of one empty field would be a blank line; keep every row non-blank.
      row[0] += "k";
      rows.push_back(row);
    }
    const std::filesystem::path path = dir.path() / "round.csv";
    {
      Result<CsvWriter> writer = CsvWriter::create(path, d);
      ASSERT_TRUE(writer.ok());
      ASSERT_TRUE(writer->write_record({"h1", "h2", "h3"}).ok());
      for (const Fields& row : rows) ASSERT_TRUE(writer->write_record(row).ok());
      ASSERT_TRUE(writer->flush().ok());
    }
    const Parsed p = read_all(path, d);
    EXPECT_EQ(p.header, (Fields{"h1", "h2", "h3"}));
    EXPECT_EQ(good_rows(p), rows);
  }
}

// The reader's rules applied to a whole text in memory, one byte at a time,
// with none of its buffering, block scans or in-place unescaping: what the
// reader must give for any input. A record's outcome is its fields and
// position, or the text of its error.
struct RefRecord {
  Fields fields;
  CsvPosition position;
  std::string error;
};

std::vector<RefRecord> reference_read(std::string_view in, CsvDialect d) {
  const auto q = static_cast<char>(d.quote);
  const auto delim = static_cast<char>(d.delimiter);
  const auto esc = static_cast<char>(d.escape);
  std::vector<RefRecord> records;
  size_t i = 0;
  uint64_t line = 1;
  uint64_t number = 0;
  bool cr_pending = false;
  for (;;) {
    for (; i < in.size() && (in[i] == '\n' || in[i] == '\r'); ++i) {
      if (in[i] == '\r') {
        ++line;
        cr_pending = true;
      } else {
        if (!cr_pending) ++line;
        cr_pending = false;
      }
    }
    if (i == in.size()) break;
    cr_pending = false;
    RefRecord r;
    r.position = {i, line, number++};
    std::string field;
    bool record_done = false;
    bool quoted = i < in.size() && in[i] == q;
    if (quoted) ++i;
    while (!record_done) {
      const auto push = [&] {
        r.fields.push_back(field);
        field.clear();
      };
      const auto next_field = [&] {
        push();
        quoted = i < in.size() && in[i] == q;
        if (quoted) ++i;
      };
      if (i == in.size()) {
        push();
        break;
      }
      const char c = in[i];
      if (quoted) {
        if (c == q) {
          ++i;
          if (i == in.size()) {
            push();
            break;
          }
          const char n = in[i];
          if (n == q) {
            field += q;
            ++i;
          } else if (n == delim) {
            ++i;
            next_field();
          } else if (n == '\r' || n == '\n') {
            ++i;
            ++line;
            cr_pending = n == '\r';
            push();
            record_done = true;
          } else {
            quoted = false;  // bytes after the closing quote join the field
          }
        } else if (c == esc) {
          ++i;
          if (i == in.size()) {
            push();
            break;
          }
          if (in[i] == '\r' || in[i] == '\n') ++line;
          field += in[i++];
        } else {
          if (c == '\r' || (c == '\n' && in[i - 1] != '\r')) ++line;
          field += c;
          ++i;
        }
      } else if (c == delim) {
        ++i;
        next_field();
      } else if (c == '\r' || c == '\n') {
        ++i;
        ++line;
        cr_pending = c == '\r';
        push();
        record_done = true;
      } else {
        field += c;
        ++i;
      }
    }
    records.push_back(std::move(r));
  }
  // Field counts against the header, then the text: the inputs below hold
  // no invalid UTF-8 but the bytes FE and FF (which never occur in UTF-8),
  // so the first of them in a field is its first fault.
  for (size_t k = 1; k < records.size(); ++k) {
    RefRecord& r = records[k];
    const std::string place = fmt::format("CSV error: record {} (line: {}, byte: {}): ", r.position.record,
                                          r.position.line, r.position.byte);
    if (r.fields.size() != records[0].fields.size()) {
      r.error = place + fmt::format("found record with {} fields, but the previous record has {} fields",
                                    r.fields.size(), records[0].fields.size());
      continue;
    }
    for (size_t f = 0; f < r.fields.size() && r.error.empty(); ++f) {
      const size_t bad = r.fields[f].find_first_of("\xFE\xFF");
      if (bad != std::string::npos) {
        r.error = place + fmt::format("invalid UTF-8 in field {} at byte {} of the field", f, bad);
      }
    }
  }
  return records;
}

// Reads `input` through a file and checks every record against the
// reference; stops at the first record that differs.
void expect_reads_as_reference(const TempDir& dir, const std::string& input, CsvDialect d) {
  const std::vector<RefRecord> expected = reference_read(input, d);
  ASSERT_FALSE(expected.empty());
  const Parsed p = read_all(dir.write("in.csv", input), d);
  EXPECT_EQ(p.header, expected[0].fields);
  ASSERT_EQ(p.rows.size(), expected.size() - 1);
  for (size_t k = 0; k < p.rows.size(); ++k) {
    const RefRecord& want = expected[k + 1];
    const Row& got = p.rows[k];
    SCOPED_TRACE(fmt::format("record {}", want.position.record));
    EXPECT_EQ(got.error, want.error);
    if (want.error.empty()) {
      EXPECT_EQ(got.fields, want.fields);
    }
    EXPECT_EQ(got.position.byte, want.position.byte);
    EXPECT_EQ(got.position.line, want.position.line);
    EXPECT_EQ(got.position.record, want.position.record);
    if (::testing::Test::HasFailure()) return;
  }
}

// A quoted field is cut whole when its first special byte is the closing
// quote and a delimiter or line end follows; every other shape must still be
// read by the rules. Each shape of what follows the field's content, with the
// closing quote at every offset of a 64-byte block and, by the padding record
// before them, at every offset around the end of the first buffer.
TEST(CsvReaderTest, QuotedFieldsAtBlockAndBufferEdges) {
  constexpr size_t kBuf = CsvReader::kInputBufferSize;
  // What follows the field's opening quote and content.
  const char* const tails[] = {
      "\",x\n",             // the closing quote, the delimiter and an unquoted field
      "\",0123456789abcdefghij,y\n",  // an unquoted field longer than 16 bytes, then another
      "\",\"y\"\r\n",       // another quoted field, then CR LF
      "\",\"\"\r",          // an empty quoted field, then CR alone
      "\"b,c\n",            // bytes after the closing quote join the field
      "\"\"z\",x\n",        // a doubled quote
      "\\\"\",x\n",         // an escaped quote
      "\\\\\",x\n",         // an escaped escape
      "\\,b\",x\n",         // an escaped delimiter
      "\n,\",x\n",          // a line end and a delimiter inside the quotes
      "\"\n",               // a record of one field: the wrong count
  };
  TempDir dir;
  for (const char* tail : tails) {
    for (size_t shift = 0; shift < 72; ++shift) {
      SCOPED_TRACE(fmt::format("tail {:?}, shift {}", tail, shift));
      // The first record after the padding starts at kBuf - 64 + shift.
      std::string input = "h,i\np," + std::string(kBuf - 64 + shift - 7, 'p') + "\n";
      for (size_t len = 0; len < (shift == 0 ? 140 : 4); ++len) {
        input += "\"" + std::string(len, 'a') + tail;
      }
      expect_reads_as_reference(dir, input, kComma);
      if (HasFailure()) return;
    }
  }
}

// Records whose fields are all quoted, between records of plain fields in
// the same 64-byte blocks, over several buffers: a record that scanned no
// plain field must leave the cached block scan as it was.
TEST(CsvReaderTest, RecordsOfQuotedFieldsOnlyBetweenPlainOnes) {
  const char* const mixes[] = {
      "\"x\",\"y\"\n1,2\n",
      "\"x\",\"\"\r\n1,2\r\n\"a\",b\n",
      "c,\"d\"\n\"e\",\"f\"\n,\n",
  };
  TempDir dir;
  for (const char* mix : mixes) {
    SCOPED_TRACE(fmt::format("{:?}", mix));
    std::string input = "h,i\n";
    while (input.size() < 3 * CsvReader::kInputBufferSize) input += mix;
    expect_reads_as_reference(dir, input, kComma);
    if (HasFailure()) return;
  }
}

// Random texts of the bytes that matter to the reader, with fields now and
// then longer than the buffer, read by the reader and by the reference.
TEST(CsvReaderTest, AgreesWithAByteAtATimeReferenceOnRandomInput) {
  // Every kind of dialect the reader accepts: the usual ones, a quote that is
  // the escape, bytes that are not ASCII, a control byte, and ordinary letters
  // of the texts below as quote and escape.
  const CsvDialect dialects[] = {kComma,
                                 CsvDialect{'|', '\'', '\''},
                                 CsvDialect{'\t', '"', '#'},
                                 CsvDialect{';', '"', '"'},
                                 CsvDialect{0xFE, '"', '\\'},
                                 CsvDialect{',', 0xFE, 0xFE},
                                 CsvDialect{'\x01', 'x', 'a'},
                                 CsvDialect{' ', '\'', 'r'}};
  TempDir dir;
  for (const CsvDialect& d : dialects) {
    const std::string delim(1, static_cast<char>(d.delimiter));
    const std::string quote(1, static_cast<char>(d.quote));
    const std::string esc(1, static_cast<char>(d.escape));
    const std::string tokens[] = {"a",   "bc", "x1y2z3", delim, delim, delim, quote, quote, esc,    "\r",
                                  "\n",  "\n", "\r\n",   "\r\n", "é",  "日本", " ",   ",",   "\xFF"};
    for (uint64_t seed = 1; seed <= 96; ++seed) {
      SCOPED_TRACE(fmt::format("dialect {:?}, seed {}", delim + quote + esc, seed));
      uint64_t state = seed * 0x9E3779B97F4A7C15ULL;
      const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
      };
      std::string input = "h1" + delim + "h2" + delim + "h3\n";
      while (input.size() < 60'000) {
        const uint32_t pick = next() % 1000;
        if (pick == 0) {
          input += quote + std::string(9000 + next() % 9000, 'L') + quote;  // longer than the buffer
        } else if (pick < 30) {
          input += std::string(next() % 200, 'r');  // a run that spans blocks
        } else {
          const std::string& t = tokens[next() % std::size(tokens)];
          // Invalid bytes stay rare, so that most records read.
          if (t == "\xFF" && next() % 8 != 0) continue;
          input += t;
        }
      }
      expect_reads_as_reference(dir, input, d);
      if (HasFailure()) return;  // one mismatch says enough
    }
  }
}

TEST(CsvReaderTest, ReadingAllocatesNothingPerRecordOnceWarm) {
  TempDir dir;
  std::string input = "id,name,comment\n";
  for (int i = 0; i < 5000; ++i) {
    input += std::to_string(i) + ",name" + std::to_string(i) + (i % 3 == 0 ? ",\"quoted, \"\"with\"\" escapes\"\n" : ",plain\n");
  }
  Result<CsvReader> reader = CsvReader::open(dir.write("in.csv", input), kComma);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->headers().ok());
  CsvRecord record;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reader->read_record(record).ok());
  const uint64_t before = testing_util::allocation_count();
  size_t rows = 0;
  for (;;) {
    Result<bool> r = reader->read_record(record);
    if (!r.ok() || !*r) break;
    ++rows;
  }
  EXPECT_EQ(testing_util::allocation_count() - before, 0u);
  EXPECT_EQ(rows, 4990u);
}

}  // namespace
}  // namespace velmora::zarn_direct_load
