/*
 * Tests CompositeFileWriter and composite_file_open. MemoryWriter gathers the body in a vector,
 * with no footer, so tests can compare bytes exactly. The cases cover the byte layout of an empty
 * and a two-section file, the panic on a repeated section, and the three-file field start. They
 * also check that damaged directories are refused with specific errors, and that every truncation
 * and one-byte change gives either an error or in-bounds sections. A last round trip writes
 * through a managed mmap directory, and its open_slice is expected to return the body without the
 * footer.
 */
#include "engine/directory/composite_file.h"

#include <gtest/gtest.h>

#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"

namespace vantrel {
namespace {

using testing::TempDir;

// The body of a composite file written through a plain in-memory sink.
class MemoryWriter final : public TerminatingWriter {
 public:
  // Keeps a reference, so the vector must outlive the writer and everything moved from it.
  explicit MemoryWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Always takes every byte, so write_all never loops or fails here.
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// Returns by value, which goes through the move constructor and its sink rebinding. Writes through
// the returned writer land in out only if that rebinding works.
CompositeFileWriter memory_composite(std::vector<uint8_t>& out) {
  return CompositeFileWriter(WriteHandle(std::make_unique<MemoryWriter>(out)));
}

TEST(CompositeFileFormat, EmptyAndTwoSectionGoldenBytes) {
  std::vector<uint8_t> empty;
  // With no sections, close() writes only a zero count and the four-byte length, five bytes in
  // all.
  ASSERT_TRUE(memory_composite(empty).close());
  EXPECT_EQ(empty, (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto opened_empty = composite_file_open(FileSlice(SharedBytes::from_vector(empty)));
  ASSERT_TRUE(opened_empty);
  EXPECT_EQ(opened_empty->num_sections(), 0u);
  // The whole body is directory, so the sections area is empty.
  EXPECT_TRUE(opened_empty->sections_slice().is_empty());

  std::vector<uint8_t> two;
  {
    auto writer = memory_composite(two);
    ASSERT_TRUE(writer.for_field(3).write_all(std::string_view("0123456789")));
    // Opening field 5 without writing gives an empty section that starts at 10 and ends at the
    // directory.
    writer.for_field(5);
    ASSERT_TRUE(writer.close());
  }
  // The bytes after the ten data bytes: the directory for starts 0 and 10, followed by its
  // four-byte length.
  const std::vector<uint8_t> directory = {0x82, 0x80, 0x03, 0x00, 0x00, 0x00, 0x80, 0x8A, 0x05,
                                          0x00, 0x00, 0x00, 0x80, 0x0D, 0x00, 0x00, 0x00};
  ASSERT_EQ(two.size(), 10 + directory.size());
  EXPECT_EQ(std::vector<uint8_t>(two.begin() + 10, two.end()), directory);

  auto file = composite_file_open(FileSlice(SharedBytes::from_vector(two)));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->open_read(3)->read_bytes()->as_string_view(), "0123456789");
  auto five = file->open_read(5);
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->is_empty());
  EXPECT_EQ(five->start(), 10u);
  EXPECT_FALSE(file->open_read(7));
  // Only index 0 of field 3 exists, so another index is absent.
  EXPECT_FALSE(file->open_read_with_idx(3, 1));
}

TEST(CompositeFileFormat, RepeatedSectionIsACallerBug) {
  std::vector<uint8_t> out;
  auto writer = memory_composite(out);
  writer.for_field(3);
  try {
    writer.for_field_with_idx(3, 0);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
}

// Fields are opened 4 then 1, so directory order follows opening order, not field number.
TEST(CompositeFileFormat, FieldStartOpensThreeSectionsInOneOrder) {
  std::vector<uint8_t> terms_out, postings_out, positions_out;
  {
    auto terms = memory_composite(terms_out);
    auto postings = memory_composite(postings_out);
    auto positions = memory_composite(positions_out);
    for (uint32_t field : {4u, 1u}) {
      // Written little-endian, this count lands as bytes 8 down to 1, which token_count below
      // expects.
      auto sections = write_composite_file(terms, postings, positions, field, 0x0102030405060708);
      ASSERT_TRUE(sections);
      ASSERT_TRUE(sections->terms->write_all(std::string_view("t")));
      ASSERT_TRUE(sections->positions->write_all(std::string_view("pp")));
    }
    // The terms writer panics first, so postings and positions are left untouched and all three
    // files still close normally.
    try {
      (void)write_composite_file(terms, postings, positions, 4, 0);
      FAIL() << "a field started twice must panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
    }
    ASSERT_TRUE(terms.close());
    ASSERT_TRUE(postings.close());
    ASSERT_TRUE(positions.close());
  }
  const std::vector<uint8_t> token_count = {8, 7, 6, 5, 4, 3, 2, 1};
  for (uint32_t field : {4u, 1u}) {
    auto terms = composite_file_open(FileSlice(SharedBytes::from_vector(terms_out)));
    auto postings = composite_file_open(FileSlice(SharedBytes::from_vector(postings_out)));
    auto positions = composite_file_open(FileSlice(SharedBytes::from_vector(positions_out)));
    ASSERT_TRUE(terms && postings && positions);
    EXPECT_EQ(terms->open_read(field)->read_bytes()->as_string_view(), "t");
    // Nothing else is written to the postings section, so it holds exactly the eight count bytes.
    EXPECT_EQ(postings->open_read(field)->read_bytes()->to_vector(), token_count);
    EXPECT_EQ(positions->open_read(field)->read_bytes()->as_string_view(), "pp");
  }
}

// Each body must be refused with the given error kind and a message that starts with the given
// text. The first is shorter than the four-byte length field.
TEST(CompositeFileFormat, DamagedDirectoriesAreErrorsNotCrashes) {
  struct Case {
    std::vector<uint8_t> body;
    IoErrorKind kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      // directory length larger than the body
      {{0x80, 0x09, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData, "Composite file corrupted"},
      // one entry whose delta points past the sections area
      {{0x81, 0x85, 0, 0, 0, 0, 0x80, 0x07, 0, 0, 0},
       IoErrorKind::InvalidData,
       "Composite file corrupted"},
      // field id cut short
      {{0x81, 0x80, 0x03, 0x03, 0, 0, 0},
       IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      // VInt running past the directory
      {{0x81, 0x00, 0x02, 0, 0, 0},
       IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      // a count far beyond what the directory holds
      {{0x7f, 0x7f, 0x7f, 0x7f, 0x8f, 0x05, 0, 0, 0},
       IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // copy_of gives every case its own bytes.
    auto r = composite_file_open(FileSlice(SharedBytes::copy_of(cases[i].body)));
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error().kind(), cases[i].kind) << "case " << i;
    // rfind with position 0 succeeds only at index 0, so this is a starts-with test.
    EXPECT_EQ(r.error().message().rfind(cases[i].message_start, 0), 0u)
        << "case " << i << ": " << r.error().message();
  }
}

// Every truncation and single-byte change: an error, or sections that lie inside the body; a
// change in the sections area, which opening does not read, leaves every range as it was.
TEST(CompositeFileFormat, DamagedFilesGiveErrorsOrSectionsInsideTheBody) {
  std::vector<uint8_t> file;
  {
    auto writer = memory_composite(file);
    ASSERT_TRUE(writer.for_field(3).write_all(std::string_view("0123456789")));
    ASSERT_TRUE(writer.for_field_with_idx(300, 200).write_all(std::string_view("xy")));
    writer.for_field(5);
    ASSERT_TRUE(writer.close());
  }
  const std::vector<std::pair<uint32_t, uint64_t>> addresses = {{3, 0}, {300, 200}, {5, 0}};
  // 10 bytes for (3, 0) plus 2 for (300, 200); (5, 0) is empty.
  const size_t sections_len = 12;
  // Turns each expected address into its (start, length), or nullopt when the file has no such
  // section.
  auto ranges = [&](const CompositeFile& f) {
    std::vector<std::optional<std::pair<size_t, size_t>>> out;
    for (auto [field, index] : addresses) {
      auto section = f.open_read_with_idx(field, index);
      out.push_back(section ? std::optional(std::pair(section->start(), section->len()))
                            : std::nullopt);
    }
    return out;
  };
  const auto undamaged = ranges(*composite_file_open(FileSlice(SharedBytes::copy_of(file))));
  // The second section follows the first ten bytes and holds "xy".
  ASSERT_EQ(undamaged[1], (std::pair<size_t, size_t>{10, 2}));

  auto check = [&](const std::vector<uint8_t>& bytes, std::optional<size_t> changed) {
    auto opened = composite_file_open(FileSlice(SharedBytes::copy_of(bytes)));
    // A change inside the first 12 bytes only touches section content, which opening never reads.
    // Such a file must open, with every range unchanged.
    if (changed && *changed < sections_len) {
      ASSERT_TRUE(opened) << "byte " << *changed;
      EXPECT_EQ(ranges(*opened), undamaged) << "byte " << *changed;
    }
    if (!opened) return;
    for (const auto& range : ranges(*opened)) {
      if (!range) continue;
      // Whatever a damaged directory says, sections must lie inside the sections slice. That slice
      // plus the four-byte length must fit in the body.
      EXPECT_LE(range->first + range->second, opened->sections_slice().len());
      EXPECT_LE(opened->sections_slice().len() + 4, bytes.size());
    }
  };
  // Every strict prefix, from the empty body up to one byte short.
  for (size_t len = 0; len < file.size(); ++len) {
    check(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len)),
          std::nullopt);
  }
  for (size_t i = 0; i < file.size(); ++i) {
    // Flips the low bit, the high bit and all eight bits of each byte in turn.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      auto damaged = file;
      damaged[i] ^= mask;
      check(damaged, i);
    }
  }
}

// The managed directory adds a footer at terminate. The test expects open_slice to return only the
// composite body.
TEST(CompositeFileFormat, RoundTripThroughManagedFileWithFooter) {
  TempDir tmp;
  auto managed = ManagedDirectory::wrap(MmapDirectory::open(tmp.path())->clone_box());
  ASSERT_TRUE(managed);
  {
    auto handle = managed->open_writer("s.fieldnorm");
    ASSERT_TRUE(handle);
    CompositeFileWriter writer(std::move(*handle));
    const std::vector<uint8_t> norms0 = {1, 2, 3};
    const std::vector<uint8_t> norms2 = {9};
    ASSERT_TRUE(write_fieldnorm_section(writer, 0, norms0));
    // Fields 0 and 2 only, so field 1 must be absent after reopening.
    ASSERT_TRUE(write_fieldnorm_section(writer, 2, norms2));
    ASSERT_TRUE(writer.close());
  }
  auto body = managed->open_slice("s.fieldnorm");
  ASSERT_TRUE(body);
  auto file = composite_file_open(*body);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->open_read(0)->read_bytes()->to_vector(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(file->open_read(2)->read_bytes()->to_vector(), (std::vector<uint8_t>{9}));
  EXPECT_FALSE(file->open_read(1));
}

}  // namespace
}  // namespace vantrel
