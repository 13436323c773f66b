/*
 * Tests that a managed writer lays down body, footer JSON, JSON length and magic exactly, and that
 * `check_footer` refuses truncated, damaged or malformed files with a specific error kind and
 * message. It also checks that formats 4 to 6 are accepted and the body comes back. Footed files
 * are assembled by hand with `footed`, so the read tests do not depend on the writer. One
 * file-by-file sweep checks each single-bit damage and each truncation of a small footed file.
 */
#include "engine/directory/footer.h"

#include <gtest/gtest.h>

#include "engine/common/endian.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"

namespace vantrel {
namespace {

using testing::TempDir;

// Lays out body, JSON, the JSON length as u32 LE and the magic as u32 LE, so the result is body +
// JSON + 8 bytes long; "abc" with a 10-byte JSON gives 21 bytes.
std::string footed(std::string_view body, std::string_view json) {
  std::vector<uint8_t> out(body.begin(), body.end());
  out.insert(out.end(), json.begin(), json.end());
  append_le<uint32_t>(static_cast<uint32_t>(json.size()), out);
  append_le<uint32_t>(1337, out);
  return std::string(out.begin(), out.end());
}

// The display text of the error of opening `bytes` as a footed file named "f".
std::string open_error(const std::string& bytes) {
  // Either "ok:" plus the returned body, or the full display of the wrapped `ReadOpenError`, which
  // also names the path "f".
  auto r = check_footer(FileSlice(SharedBytes::copy_of(bytes)), "f");
  if (r) return "ok:" + std::string(r->read_bytes()->as_string_view());
  return VantrelError::read_open(r.error()).display();
}

// Requires the IoError kind and renders the inner error as "Kind: message"; "?" marks an IoError
// that carries no inner error.
std::string io_error_text(const std::string& bytes) {
  auto r = check_footer(FileSlice(SharedBytes::copy_of(bytes)), "f");
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, ReadOpenError::Kind::IoError);
  if (!r.error().io_error) return "?";
  return std::string(io_error_kind_name(r.error().io_error->kind())) + ": " +
         r.error().io_error->message();
}

// The exact JSON the writer emits for the body "abc" under the current version; the first test
// compares it byte for byte, so key order and spacing are pinned too.
constexpr std::string_view kFooter6 =
    R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6},"crc":891568578})";

// End to end through a `ManagedDirectory` over an mmap directory in a temporary folder: the bytes
// on disk must equal the hand-built file, 3 + JSON + 8 bytes, and `open_slice` must cut the footer
// off again.
TEST(FooterWrite, AbcGetsItsCrcAndVersion) {
  TempDir tmp;
  auto managed = ManagedDirectory::wrap(MmapDirectory::open(tmp.path())->clone_box());
  ASSERT_TRUE(managed);
  auto w = managed->open_writer("abc.idx");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_all(std::string_view("abc")));
  ASSERT_TRUE(w->terminate());

  const std::string on_disk = tmp.read("abc.idx");
  EXPECT_EQ(on_disk, footed("abc", kFooter6));
  EXPECT_EQ(on_disk.size(), 3 + kFooter6.size() + 8);

  auto body = managed->open_slice("abc.idx");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->read_bytes()->as_string_view(), "abc");
}

TEST(FooterRead, TruncatedAndDamagedFilesGiveTheirErrors) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The magic is little-endian, so the last byte is its most significant one; setting it to 0x01
  // breaks the magic while leaving the length field intact.
  std::string magic_broken = footed("abc", kFooter6);
  magic_broken.back() = '\x01';
  // A 20-byte file whose last 8 bytes claim a 16-byte JSON: 16 + 8 = 24 exceeds 20, so the size
  // check fails and reports len=24.
  std::string len16(20, 'x');
  std::vector<uint8_t> tail;
  append_le<uint32_t>(16, tail);
  append_le<uint32_t>(1337, tail);
  len16.replace(12, 8, std::string(tail.begin(), tail.end()));
  // Only the 8-byte tail, claiming a JSON of `n` bytes with nothing before it.
  auto with_len = [](uint32_t n) {
    std::vector<uint8_t> out;
    append_le<uint32_t>(n, out);
    append_le<uint32_t>(1337, out);
    return std::string(out.begin(), out.end());
  };

  // The cases follow the checks in order: under 4 bytes fails before any read, 4 to 7 bytes cannot
  // fill the 8-byte tail, then the magic, then the length bound (50001 refused, 50000 passing it
  // but needing 50008 bytes), then the file size, then the JSON itself.
  const std::vector<Case> cases = {
      {"", "UnexpectedEof: File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"a", "UnexpectedEof: File corrupted. The file is smaller than 4 bytes (len=1)."},
      {"abc", "UnexpectedEof: File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"abcd", "UnexpectedEof: failed to fill whole buffer"},
      {"abcdefg", "UnexpectedEof: failed to fill whole buffer"},
      {magic_broken,
       "InvalidData: Footer magic byte mismatch. File corrupted or index was created using old an "
       "vantrel version which is not supported anymore. Please use vantrel 0.15 or above to "
       "recreate the index."},
      {with_len(50001),
       "InvalidData: Footer seems invalid as it suggests a footer len of 50001. File is "
       "corrupted, or the index was created with a different & old version of vantrel."},
      // 50000 passes the length check and fails on the file size instead.
      {with_len(50000),
       "UnexpectedEof: File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {len16,
       "UnexpectedEof: File corrupted. The file is smaller than it's footer bytes (len=24)."},
      {footed("b", R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6}})"),
       "InvalidData: missing field `crc` at line 1 column 69"},
      {footed("b", R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6},)"),
       "UnexpectedEof: EOF while parsing a value at line 1 column 69"},
      {footed("b", R"({"version":[0,22,1,4294967296],"crc":1})"),
       "InvalidData: invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
  };
  // Each failure is labelled with the file size, which tells the cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_text(c.bytes), c.expected) << "file of " << c.bytes.size() << " bytes";
  }
  // The same empty-file failure as seen through `VantrelError::read_open`, with the path "f" in
  // the text.
  EXPECT_EQ(open_error(""),
            "Failed to open file for read: 'IoError { io_error: Custom { kind: UnexpectedEof, "
            "error: \"File corrupted. The file is smaller than 4 bytes (len=0).\" }, filepath: "
            "\"f\" }'");
}

TEST(FooterRead, EveryTruncationOfAFootedFileIsRefused) {
  const std::string file = footed("abc", kFooter6);
  // Each proper prefix, from 0 bytes to one short of the whole file, must be refused with the
  // IoError kind, never opened.
  for (size_t len = 0; len < file.size(); ++len) {
    auto r = check_footer(FileSlice(SharedBytes::copy_of(file.substr(0, len))), "f");
    ASSERT_FALSE(r) << "prefix of " << len << " bytes";
    EXPECT_EQ(r.error().kind, ReadOpenError::Kind::IoError) << "prefix of " << len << " bytes";
  }
}

// A single-byte change is refused, or the file opens with its body: the changed one when the
// byte lies in the body (the checksum is recorded, not compared), the original one otherwise.
TEST(FooterRead, EverySingleByteChangeIsRefusedOrKeepsTheBody) {
  const std::string body = "abc";
  const std::string file = footed(body, kFooter6);
  for (size_t i = 0; i < file.size(); ++i) {
    // Flips bits 0, 3 and 7 of every byte in turn; a refused file is an accepted outcome, so only
    // the files that open are checked.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x08}, uint8_t{0x80}}) {
      std::string damaged = file;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      auto r = check_footer(FileSlice(SharedBytes::copy_of(damaged)), "f");
      if (!r) continue;
      // A flip within the first three bytes changes the returned body; a flip in the footer that
      // still parses, such as one turning a crc digit into another digit, must leave the body
      // "abc".
      const std::string expected = i < body.size() ? damaged.substr(0, body.size()) : body;
      EXPECT_EQ(r->read_bytes()->as_string_view(), expected) << "byte " << i;
    }
  }
}

TEST(FooterRead, AcceptsFormats4To6AndOtherFormsOfTheJson) {
  // Formats 3 and 7 sit just outside the accepted range; the keys are reordered and an unknown
  // "extra" field is added to show neither blocks opening.
  for (uint32_t format : {3u, 4u, 5u, 6u, 7u}) {
    const std::string json = R"({"crc":1,"extra":[1,2],"version":{"index_format_version":)" +
                             std::to_string(format) + R"(,"patch":2,"minor":9,"major":0}})";
    const std::string result = open_error(footed("body", json));
    if (format >= 4 && format <= 6) {
      EXPECT_EQ(result, "ok:body");
    } else {
      EXPECT_EQ(result,
                "Failed to open file for read: 'IncompatibleIndex(Library version: 6, "
                "index version: " +
                    std::to_string(format) +
                    ". Change vantrel to a version compatible with index format " +
                    std::to_string(format) + " (e.g. 0.9.x) and rebuild your project.)'");
    }
  }
  // The positional form, version as an array and crc as its second element, opens as well.
  EXPECT_EQ(open_error(footed("body", "[[0,22,1,6],5]")), "ok:body");
}

TEST(FooterRead, ChangedBodyStillOpensBecauseTheCrcIsNotCompared) {
  std::string file = footed("abc", kFooter6);
  // Changing the first body byte still opens and returns "Xbc".
  file[0] = 'X';
  EXPECT_EQ(open_error(file), "ok:Xbc");
}

}  // namespace
}  // namespace vantrel
