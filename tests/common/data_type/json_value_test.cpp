/*
 * Checks the JSON value wrapper end to end: text goes through JsonValue::create, is written back
 * with to_vec, and the compact bytes are compared with an expected string. The cases pin down
 * member order for repeated names, string escaping, number spelling, refusal of malformed text
 * with a located message, the nesting limit, the debug form, and how library exceptions map to
 * MarshalError. Each test checks the Result of create before it uses the value.
 */
#include "common/data_type/json_value.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Round-trips text through the parser and the writer. A parse failure is reported through the
// expectation and yields an empty string, so the calling comparison also fails.
std::string compact(std::string_view text) {
  Result<JsonValue> j = JsonValue::create(text);
  EXPECT_TRUE(j.ok()) << j.error().to_string();
  if (!j.ok()) return {};
  Result<std::vector<uint8_t>> bytes = j->to_vec();
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->begin(), bytes->end());
}

TEST(JsonValueTest, CompactText) {
  struct Case {
    const char* text;
    const char* compact;
  };
  const Case cases[] = {
      {R"( { "a" : 1, "b" : [ true, null, "x" ], "c": {} } )", R"({"a":1,"b":[true,null,"x"],"c":{}})"},
      // Members keep their order; a repeated name keeps its first place and
      // takes the last value.
      {R"({"z":1,"a":2,"z":3})", R"({"z":3,"a":2})"},
      {"\"tab\\t nl\\n quote\\\" back\\\\ slash\\/ ctl\\u0001 del \x7F \xC3\xA9\"",
       "\"tab\\t nl\\n quote\\\" back\\\\ slash/ ctl\\u0001 del \x7F \xC3\xA9\""},
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"[]", "[]"},
      {"\n[1]\t", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compact(c.text), c.compact);
  }
}

// Object members repeated past the point where an index is used must follow the same first-place,
// last-value rule as small objects.
TEST(JsonValueTest, RepeatedNamesInLargeObjects) {
  // Past the first few members names are found through an index; the rule
  // stays the same: first place, last value, also for nested values.
  std::string text = "{";
  std::string expected = "{";
  // Builds forty members k0..k39, each holding its own index. In the expected text, k3 ends as
  // {"x":[1]} and k30 as -1, each at its first position.
  for (int i = 0; i < 40; ++i) {
    const std::string member = "\"k" + std::to_string(i) + "\":";
    text += member + std::to_string(i) + ",";
    expected += member + (i == 3 ? std::string("{\"x\":[1]}") : i == 30 ? std::string("-1") : std::to_string(i));
    expected += i == 39 ? "}" : ",";
  }
  // The repeats come after the object is already large. k30 is replaced twice, and k3 changes from
  // a number to an array to an object, while staying at position 3.
  text += R"("k30":7,"k3":[0],"k30":-1,"k3":{"x":[1]}})";
  EXPECT_EQ(compact(text), expected);
  // The same rule in a small object, where an array value is replaced by an object.
  EXPECT_EQ(compact(R"({"a":[1],"b":2,"a":{"x":1}})"), R"({"a":{"x":1},"b":2})");
}

TEST(JsonValueTest, NumberSpelling) {
  struct Case {
    const char* text;
    const char* compact;
  };
  // Each expected string is the writer's spelling of the parsed double. For example,
  // 9007199254740993.0 is 2^53 + 1, which has no exact double, so it comes back as
  // 9007199254740992.0. Likewise 18446744073709551616 is 2^64, one past the unsigned range.
  const Case cases[] = {
      // Integers in decimal, in the signed and unsigned 64-bit ranges.
      {"0", "0"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond those ranges the reader holds a double.
      {"18446744073709551616", "1.8446744073709552e19"},
      // Other numbers: shortest digits; whole values keep ".0" below 1e16;
      // plain decimals from 1e-5 up; exponent form otherwise.
      {"100.0", "100.0"},
      {"1E2", "100.0"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"123.456", "123.456"},
      {"1e15", "1000000000000000.0"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"1e16", "1e16"},
      {"1.5e16", "1.5e16"},
      {"1e20", "1e20"},
      {"12345678901234567890.5", "1.2345678901234567e19"},
      {"0.00001", "0.00001"},
      {"0.000012345", "0.000012345"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compact(c.text), c.compact);
  }
}

// Covers empty text, a trailing comma, trailing data, a bad literal, a member without a value,
// single quotes, two top-level values, an invalid UTF-8 byte and a comment. Each must fail with
// InvalidJSON and a located message.
TEST(JsonValueTest, RefusesBadDocuments) {
  const char* const cases[] = {"", "[1,]", "{} x", "nul", "{\"a\"}", "'a'", "[1] [2]", "\"\xFF\"", "// c\n1"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<JsonValue> j = JsonValue::create(text);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().kind(), ErrorCode::Kind::InvalidJSON);
    // The message embeds the raw input, so only the first prefix.size() characters are compared.
    const std::string prefix = std::string("Json parse fail for ") + text + " with err:";
    EXPECT_EQ(j.error().message().substr(0, prefix.size()), prefix);
    // The reader's description names the place.
    EXPECT_NE(j.error().message().find("line"), std::string::npos) << j.error().message();
  }
}

// Exactly kMaxDepth levels pass and one more fails. The text fixes the limit at 128 and reports
// column 129, the first bracket past it. A million brackets report the same place, so the check
// fires at the first over-deep bracket.
TEST(JsonValueTest, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(JsonValue::create(nested(JsonValue::kMaxDepth)).ok());
  for (int depth : {JsonValue::kMaxDepth + 1, 1000000}) {
    SCOPED_TRACE(depth);
    Result<JsonValue> j = JsonValue::create(nested(depth));
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().kind(), ErrorCode::Kind::InvalidJSON);
    EXPECT_NE(j.error().message().find("with err:nesting deeper than 128 levels at line 1, column 129"),
              std::string::npos);
  }
  // Brackets inside strings do not nest.
  const std::string in_string = "[\"" + std::string(500, '[') + "\\\"{\"]";
  EXPECT_TRUE(JsonValue::create(in_string).ok());
  // Objects count like arrays.
  std::string objects;
  // kMaxDepth + 1 nested objects around a single value, with matching closers: one level too deep.
  for (int i = 0; i <= JsonValue::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(JsonValue::kMaxDepth + 1, '}');
  EXPECT_FALSE(JsonValue::create(objects).ok());
}

// The debug form tags each kind, wraps numbers in Number(), escapes quotes inside String(), and
// prints a default-constructed value as Null.
TEST(JsonValueTest, DebugForm) {
  Result<JsonValue> j = JsonValue::create(R"({"a":1,"b":[-2,1.5,"x\"y",null,false],"c":{}})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->debug_string(),
            R"(JsonValue(Object {"a": Number(1), "b": Array [Number(-2), Number(1.5), String("x\"y"), Null, )"
            R"(Bool(false)], "c": Object {}}))");
  EXPECT_EQ(JsonValue().debug_string(), "JsonValue(Null)");
}

// Parsing "{" throws from the library. from_json_error turns the exception into a MarshalError
// whose message is what() verbatim. FAIL catches a parse that returns normally.
TEST(JsonValueTest, JsonErrorsBecomeMarshalErrors) {
  try {
    nlohmann::json j = nlohmann::json::parse("{");
    (void)j;
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    ErrorCode code = from_json_error(e);
    EXPECT_EQ(code.kind(), ErrorCode::Kind::MarshalError);
    EXPECT_EQ(code.message(), e.what());
  }
}

}  // namespace
}  // namespace velmora
