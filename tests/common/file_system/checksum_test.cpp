/*
 * Tests calc_checksum_and_size, which gives a CRC-32 and a byte count for a file path, against a
 * known check value, an empty file, zlib's one-pass result, a followed symlink and failing paths.
 * Each test gets its own directory from mkdtemp in SetUp, which TearDown removes, and write_file
 * puts bytes into it unchanged and returns the path.
 */
#include "common/file_system/checksum.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::file_system {
namespace {

namespace fs = std::filesystem;

class ChecksumTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "checksum_test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the string then holds the created directory's name;
    // a null return stops the test here.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when removal fails.
    fs::remove_all(dir_, ec);
  }

  fs::path write_file(std::string_view name, std::string_view content) {
    const fs::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

  fs::path dir_;
};

TEST_F(ChecksumTest, CheckValue) {
  auto r = calc_checksum_and_size(write_file("check", "123456789"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits "123456789".
  EXPECT_EQ(r->crc32, 0xCBF43926u);
  EXPECT_EQ(r->size, 9u);
}

TEST_F(ChecksumTest, EmptyFile) {
  auto r = calc_checksum_and_size(write_file("empty", ""));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->crc32, 0u);
  EXPECT_EQ(r->size, 0u);
}

TEST_F(ChecksumTest, FilesAroundTheBufferSizeMatchOnePass) {
  // Sizes of 2^20 bytes, one byte more, and three times 2^20 plus 17, so reading in 2^20-byte
  // blocks ends on a block boundary, one byte past one, and in the middle of one.
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1, 3 * (size_t{1} << 20) + 17}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // A varying byte pattern, so a block read twice, skipped or misplaced changes the CRC.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    // crc32(0, Z_NULL, 0) gives zlib's starting value; crc32_z then runs over the whole buffer at
    // once as the reference.
    const uLong expected =
        ::crc32_z(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), size);
    auto r = calc_checksum_and_size(write_file("big", content));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->crc32, static_cast<uint32_t>(expected));
    EXPECT_EQ(r->size, size);
  }
}

TEST_F(ChecksumTest, SymlinkIsFollowed) {
  const fs::path target = write_file("target", "123456789");
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  auto r = calc_checksum_and_size(link);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->crc32, 0xCBF43926u);
  EXPECT_EQ(r->size, 9u);
}

TEST_F(ChecksumTest, Errors) {
  auto missing = calc_checksum_and_size(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos)
      << missing.error().message();

  auto directory = calc_checksum_and_size(dir_);  // opens, but cannot be read
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_NE(directory.error().message().find("(os error 21)"), std::string::npos)
      << directory.error().message();

  // Without the check, open() would read dir/a instead.
  write_file("a", "123456789");
  // The length-4 string keeps the NUL, so the path is the directory, then "a", NUL and "b".
  auto nul = calc_checksum_and_size(fs::path(dir_.string() + std::string("/a\0b", 4)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorCode::Kind::IoError);
}

}  // namespace
}  // namespace velmora::file_system
