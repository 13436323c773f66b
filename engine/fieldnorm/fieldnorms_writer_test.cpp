/*
 * Tests the field norm writer in memory and through a ".fieldnorm" composite file written into a
 * temporary memory-mapped folder and read back. The in-memory tests cover which fields get
 * buffers, ignored records, zero padding, truncation and the panic on a repeated or backward
 * document. The fixture serialises a writer, closes the composite file and opens readers for a
 * given `max_doc`. The file tests check that there is one section per normed field in field order,
 * that a sort mapping reorders the bytes, that an unnormed field gives a schema error, and that
 * any section length other than `max_doc` is rejected. A last test checks the constant reader.
 */
#include "engine/fieldnorm/fieldnorms_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/panic.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ids_of(const FieldNormsWriter& writer, Field field) {
  auto ids = writer.ids(field);
  return ids ? Bytes(ids->begin(), ids->end()) : Bytes{};
}

TEST(FieldNormsWriter, RecordsPadsAndIgnoresFieldsWithoutBuffer) {
  const std::vector<Field> fields = {1, 3};
  FieldNormsWriter writer(fields);
  // Two buffers, each with 1,000 bytes reserved.
  EXPECT_EQ(writer.mem_usage(), 2000u);
  EXPECT_FALSE(writer.ids(0));
  EXPECT_FALSE(writer.ids(2));
  EXPECT_FALSE(writer.ids(9));

  writer.fieldnorms_writer_record(0, 1, 41);
  writer.fieldnorms_writer_record(3, 1, 7);
  writer.fieldnorms_writer_record(0, 0, 5);   // no buffer: ignored
  writer.fieldnorms_writer_record(0, 42, 5);  // beyond the schema: ignored
  // The expectation shows that 41 tokens are stored as id 40 and 7 tokens as id 7, with documents
  // 1 and 2 filled with 0.
  EXPECT_EQ(ids_of(writer, 1), (Bytes{40, 0, 0, 7}));
  // Field 3 has a buffer but was never recorded, so it is empty rather than absent.
  EXPECT_EQ(ids_of(writer, 3), Bytes{});

  writer.fill_up_to_max_doc(6);
  EXPECT_EQ(ids_of(writer, 1), (Bytes{40, 0, 0, 7, 0, 0}));
  EXPECT_EQ(ids_of(writer, 3), Bytes(6, 0));
  // Shrinking to 2 drops the id recorded for doc 3.
  writer.fill_up_to_max_doc(2);
  EXPECT_EQ(ids_of(writer, 1), (Bytes{40, 0}));
}

TEST(FieldNormsWriter, RecordingADocumentTwiceOrBackwardsPanics) {
  const std::vector<Field> fields = {0};
  // Doc 2 again tests a repeat; doc 1 tests a record going backwards. Each run uses a fresh
  // writer.
  for (uint32_t again : {2u, 1u}) {
    FieldNormsWriter writer(fields);
    writer.fieldnorms_writer_record(2, 0, 1);
    try {
      writer.fieldnorms_writer_record(again, 0, 1);
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "Cannot register a given fieldnorm twice");
    }
  }
}

// A segment's ".fieldnorm" file written and read back through a real folder.
class FieldNormFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ManagedDirectory::wrap(MmapDirectory::open(tmp_.path())->clone_box());
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }

  void write(const FieldNormsWriter& writer, std::optional<std::span<const uint32_t>> mapping) {
    auto handle = dir_->open_writer("s.fieldnorm");
    ASSERT_TRUE(handle);
    CompositeFileWriter composite(std::move(*handle));
    // `serialize` only adds sections; the composite file must be closed afterwards for the reader
    // to find them.
    ASSERT_TRUE(writer.serialize(composite, mapping));
    ASSERT_TRUE(composite.close());
  }

  FieldNormReaders open(uint32_t max_doc) {
    auto body = dir_->open_slice("s.fieldnorm");
    EXPECT_TRUE(body);
    // The readers take `max_doc` so that they can check each section's length against it.
    auto readers = open_fieldnorm_readers(*body, max_doc);
    EXPECT_TRUE(readers);
    return std::move(*readers);
  }

  static Bytes read_all(const FieldNormReader& reader) {
    Bytes out;
    for (uint32_t d = 0; d < reader.num_docs(); ++d) out.push_back(reader.fieldnorm_id(d));
    return out;
  }

  testing::TempDir tmp_;
  std::optional<ManagedDirectory> dir_;
};

TEST_F(FieldNormFile, OneSectionOfMaxDocBytesPerNormedField) {
  const SchemaPtr schema = testing::app_schema();
  // Buffers live at the index of their field, so field 0 is serialised before field 5 whatever the
  // order here.
  const std::vector<Field> fields = {5, 0};  // order of the list does not matter
  FieldNormsWriter writer(fields);
  for (uint32_t d = 0; d < 5; ++d) {
    writer.fieldnorms_writer_record(d, 0, d);
    // Doc 2 of field 5 is skipped, so it reads back as id 0.
    if (d != 2) writer.fieldnorms_writer_record(d, 5, 100 * d);
  }
  writer.fill_up_to_max_doc(5);
  write(writer, std::nullopt);

  FieldNormReaders readers = open(5);
  EXPECT_EQ(readers.composite_file().num_sections(), 2u);
  // The lower field number comes first in the file.
  EXPECT_LT(readers.composite_file().open_read(0)->start(),
            readers.composite_file().open_read(5)->start());

  auto name = readers.fieldnorm_reader_for_field(*schema, 0);
  ASSERT_TRUE(name);
  EXPECT_EQ(read_all(*name), (Bytes{0, 1, 2, 3, 4}));
  auto body = readers.fieldnorm_reader_for_field(*schema, 5);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->num_docs(), 5u);
  EXPECT_EQ(read_all(*body),
            (Bytes{0, fieldnorm_to_id(100), 0, fieldnorm_to_id(300), fieldnorm_to_id(400)}));
  EXPECT_EQ(body->fieldnorm(4), 376u);  // 400 tokens stand as 376

  // Field 1 was given no buffer, so the file has no section for it.
  auto missing = readers.fieldnorm_reader_for_field(*schema, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VantrelError::Kind::SchemaError);
  EXPECT_EQ(missing.error().display(),
            "Schema error: 'Field norm not found for field \"file_path\". Was the field set to "
            "record norm during indexing?'");
  // Unlike `fieldnorm_reader_for_field`, `get_field` treats a missing section as success with an
  // empty value.
  auto none = readers.get_field(1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(FieldNormFile, SortMappingReordersTheBytes) {
  const std::vector<Field> fields = {0};
  FieldNormsWriter writer(fields);
  writer.fieldnorms_writer_record(0, 0, 10);  // a
  writer.fieldnorms_writer_record(1, 0, 20);  // b
  writer.fieldnorms_writer_record(2, 0, 30);  // c
  // New doc 0 is old doc 2, new doc 1 is old doc 0 and new doc 2 is old doc 1, which gives 30, 10,
  // 20.
  const std::vector<uint32_t> new_to_old = {2, 0, 1};
  // No padding is needed here because all three documents were recorded and the file is opened
  // with `max_doc` 3.
  write(writer, std::span<const uint32_t>(new_to_old));
  auto reader = open(3).get_field(0);
  ASSERT_TRUE(reader && *reader);
  EXPECT_EQ(read_all(**reader), (Bytes{30, 10, 20}));
}

TEST_F(FieldNormFile, SectionOfAnyOtherLengthThanMaxDocIsDataCorrupted) {
  const std::vector<Field> fields = {0};
  FieldNormsWriter writer(fields);
  // With nothing recorded, the section is four zero bytes.
  writer.fill_up_to_max_doc(4);
  write(writer, std::nullopt);
  EXPECT_TRUE(open(4).get_field(0));
  // Each of these sizes differs from the 4 bytes written, including 0 and a size far beyond the
  // file.
  for (uint32_t max_doc : {0u, 3u, 5u, 1000u}) {
    auto reader = open(max_doc).get_field(0);
    ASSERT_FALSE(reader) << max_doc;
    EXPECT_EQ(reader.error().kind(), VantrelError::Kind::DataCorrupted);
  }
}

TEST(FieldNormReader, ConstantReader) {
  // Every document of the constant reader reports the given id, and the norm read back for it is
  // that same value.
  const FieldNormReader reader = FieldNormReader::constant(10, 1);
  EXPECT_EQ(reader.num_docs(), 10u);
  EXPECT_EQ(reader.fieldnorm_id(0), 1);
  EXPECT_EQ(reader.fieldnorm_id(9), 1);
  EXPECT_EQ(reader.fieldnorm(3), 1u);
}

}  // namespace
}  // namespace vantrel
