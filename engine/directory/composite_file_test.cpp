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
  explicit MemoryWriter(std::vector<uint8_t>& out) : out_(out) {}
  IoResult<size_t> write(std::span<const uint8_t> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

CompositeFileWriter memory_composite(std::vector<uint8_t>& out) {
  return CompositeFileWriter(WriteHandle(std::make_unique<MemoryWriter>(out)));
}

TEST(CompositeFileFormat, EmptyAndTwoSectionGoldenBytes) {
  std::vector<uint8_t> empty;
  ASSERT_TRUE(memory_composite(empty).close());
  EXPECT_EQ(empty, (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto opened_empty = composite_file_open(FileSlice(SharedBytes::from_vector(empty)));
  ASSERT_TRUE(opened_empty);
  EXPECT_EQ(opened_empty->num_sections(), 0u);
  EXPECT_TRUE(opened_empty->sections_slice().is_empty());

  std::vector<uint8_t> two;
  {
    auto writer = memory_composite(two);
    ASSERT_TRUE(writer.for_field(3).write_all(std::string_view("0123456789")));
    writer.for_field(5);
    ASSERT_TRUE(writer.close());
  }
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
    auto r = composite_file_open(FileSlice(SharedBytes::copy_of(cases[i].body)));
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error().kind(), cases[i].kind) << "case " << i;
    EXPECT_EQ(r.error().message().rfind(cases[i].message_start, 0), 0u)
        << "case " << i << ": " << r.error().message();
  }
}

TEST(CompositeFileFormat, EveryTruncationIsAnErrorOrStaysInsideTheBody) {
  std::vector<uint8_t> file;
  {
    auto writer = memory_composite(file);
    ASSERT_TRUE(writer.for_field(3).write_all(std::string_view("0123456789")));
    ASSERT_TRUE(writer.for_field_with_idx(300, 200).write_all(std::string_view("xy")));
    writer.for_field(5);
    ASSERT_TRUE(writer.close());
  }
  for (size_t len = 0; len < file.size(); ++len) {
    const std::vector<uint8_t> prefix(file.begin(),
                                      file.begin() + static_cast<std::ptrdiff_t>(len));
    auto opened = composite_file_open(FileSlice(SharedBytes::copy_of(prefix)));
    if (!opened) continue;
    // Whatever a damaged prefix happens to describe, every section lies inside the body.
    for (auto [field, index] : {std::pair<uint32_t, uint64_t>{3, 0}, {300, 200}, {5, 0}}) {
      if (auto section = opened->open_read_with_idx(field, index)) {
        EXPECT_LE(section->start() + section->len(), len) << "prefix of " << len << " bytes";
        EXPECT_TRUE(section->read_bytes()) << "prefix of " << len << " bytes";
      }
    }
  }
}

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
