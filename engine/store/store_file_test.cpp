// Document stores written to real files through the managed directory, whose write handle appends
// the common footer at close, and read back through its checked slices.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/common/endian.h"
#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/schema/stored_document.h"
#include "engine/store/store_reader.h"
#include "engine/store/store_test_support.h"
#include "engine/store/store_writer.h"

namespace vantrel {
namespace {

using namespace testing_store;
using vantrel::testing::TempDir;

// Wraps an mmap directory of the temporary folder in a managed directory; any failure ends the
// test with a panic.
ManagedDirectory managed(const TempDir& tmp) {
  auto mmap = MmapDirectory::open(tmp.path());
  if (!mmap) panic("cannot open the temporary folder");
  auto dir = ManagedDirectory::wrap(mmap->clone_box());
  if (!dir) panic("cannot manage the temporary folder: " + dir.error().display());
  return std::move(*dir);
}

// Opens a managed write handle called name and hands it to a new StoreWriter; dedicated_thread
// chooses whether blocks are compressed inline or on a thread.
IoResult<StoreWriter> open_store_writer(const ManagedDirectory& dir, const std::string& name,
                                        DocStoreCompressor compressor, uint64_t block_size,
                                        bool dedicated_thread) {
  auto handle = dir.open_writer(name);
  if (!handle) panic("cannot create " + name);
  return StoreWriter::open(std::make_unique<WriteHandle>(std::move(*handle)), compressor,
                           block_size, dedicated_thread);
}

// Documents of the stored-fields schema: sizes from empty to several blocks.
std::vector<VantrelDocument> make_documents(size_t n) {
  std::vector<VantrelDocument> docs;
  for (size_t i = 0; i < n; ++i) {
    VantrelDocument d;
    // Indexes with i % 7 == 3 (3, 10, 17, ...) get no title, so documents with fewer fields also
    // occur.
    if (i % 7 != 3) d.add_text(kTitle, "file-" + std::to_string(i) + ".pdf");
    d.add_text(kBody, std::string(i % 50, 'b'));
    if (i % 2 == 0) d.add_field_value(kSize, OwnedValue::u64(i * 1000));
    // Document 17 falls under i % 7 == 3, so this 5000-byte title is its only title.
    if (i == 17) d.add_text(kTitle, std::string(5000, 'L'));  // larger than a block
    docs.push_back(std::move(d));
  }
  return docs;
}

// The document a reader decodes: the stored values alone, in document order.
VantrelDocument stored_part(const VantrelDocument& doc) {
  VantrelDocument out;
  for (const FieldValue& e : doc.entries()) {
    // Body values are dropped; every other entry is kept in its original order, which is what the
    // reader returns.
    if (e.field != kBody) out.add_field_value(e.field, e.value);
  }
  return out;
}

struct Mode {
  DocStoreCompressor compressor;
  bool dedicated_thread;
};

class StoreFile : public ::testing::TestWithParam<Mode> {};

TEST_P(StoreFile, EveryDocumentReadsBackThroughTheCheckedFile) {
  const Mode mode = GetParam();
  TempDir tmp;
  const ManagedDirectory dir = managed(tmp);
  const SchemaPtr schema = stored_fields_schema();
  const auto docs = make_documents(300);
  {
    auto writer = open_store_writer(dir, "seg.store", mode.compressor, 1024, mode.dedicated_thread);
    ASSERT_TRUE(writer) << writer.error().display();
    for (const auto& d : docs) ASSERT_TRUE(writer->store_document(d, *schema));
    auto closed = std::move(*writer).close();
    ASSERT_TRUE(closed) << closed.error().display();
  }
  // Writing the store creates one managed file and nothing else.
  EXPECT_EQ(dir.managed_paths(), std::vector<std::string>{"seg.store"});

  auto body = dir.open_slice("seg.store");
  ASSERT_TRUE(body) << body.error().debug();
  // The common footer is gone: the body ends with the store's own footer.
  auto tail = body->split_from_end(DocStoreFooter::kSizeInBytes).second.read_bytes();
  ASSERT_TRUE(tail);
  EXPECT_EQ(read_le<uint32_t>(tail->data()), DocStoreFooter::kVersion);
  // Byte 12 comes after the 4-byte version and the 8-byte skip index offset, in the order
  // DocStoreFooter::serialize writes them.
  EXPECT_EQ(tail->data()[12], static_cast<uint8_t>(mode.compressor));
  // The file on disk is longer than the checked body by the common footer.
  EXPECT_LT(body->len(), std::filesystem::file_size(tmp / "seg.store"));

  auto reader = StoreReader::open(*body, 10);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_GT(layer0(*reader).size(), 8u);  // enough blocks for a second skip-index layer
  for (uint32_t i = 0; i < docs.size(); ++i) {
    auto bytes = reader->read_stored_doc_bytes(i);
    ASSERT_TRUE(bytes) << i << ": " << bytes.error().display();
    auto decoded = deserialize_stored_document(bytes->span());
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(*decoded, stored_part(docs[i])) << i;
  }
  // Ids run from 0 to 299, so 300 lies past the last document.
  auto past = reader->read_stored_doc_bytes(300);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "An invalid argument was passed: 'Failed to lookup Doc #300.'");

  // With no alive set, every document is visited in id order, and the count is checked after the
  // loop.
  auto it = reader->iter_raw_stored_docs(std::nullopt);
  size_t n = 0;
  while (auto doc = it.next()) {
    ASSERT_TRUE(*doc);
    ASSERT_LT(n, docs.size());
    EXPECT_EQ(*deserialize_stored_document((*doc)->span()), stored_part(docs[n]));
    ++n;
  }
  EXPECT_EQ(n, docs.size());
}

TEST_P(StoreFile, EmptyStoreIsAValidFile) {
  TempDir tmp;
  const ManagedDirectory dir = managed(tmp);
  auto writer = open_store_writer(dir, "empty.store", GetParam().compressor, 16384,
                                  GetParam().dedicated_thread);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(std::move(*writer).close());
  auto body = dir.open_slice("empty.store");
  ASSERT_TRUE(body) << body.error().debug();
  // DocStoreFooter::serialize writes 4 + 8 + 1 + 15 = 28 bytes, so with no blocks the serialized
  // skip index takes the one remaining byte.
  EXPECT_EQ(body->len(), 29u);
  auto reader = StoreReader::open(*body, 1);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->iter_raw_stored_docs(std::nullopt).next());
}

// Every test of the suite runs for both compressors, each inline and on a dedicated thread.
INSTANTIATE_TEST_SUITE_P(CompressorsAndThreads, StoreFile,
                         ::testing::Values(Mode{DocStoreCompressor::None, false},
                                           Mode{DocStoreCompressor::None, true},
                                           Mode{DocStoreCompressor::Lz4, false},
                                           Mode{DocStoreCompressor::Lz4, true}));

// Each writer is dropped without close while it holds one sent block and one buffered document.
TEST(StoreFileDropped, ThreadStillFinishesTheFileButInlineLeavesItUnfinished) {
  TempDir tmp;
  const ManagedDirectory dir = managed(tmp);
  for (bool thread : {false, true}) {
    const std::string name = thread ? "thread.store" : "inline.store";
    {
      auto writer = open_store_writer(dir, name, DocStoreCompressor::Lz4, 12, thread);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->store_bytes(as_bytes("12345678")));  // a block of its own: sent
      ASSERT_TRUE(writer->store_bytes(as_bytes("abc")));       // still in the current block
    }
    auto body = dir.open_slice(name);
    if (!thread) {
      // The block reached the disk, but neither skip index nor footers did.
      EXPECT_FALSE(body);
      EXPECT_GT(std::filesystem::file_size(tmp / name), 0u);
      continue;
    }
    ASSERT_TRUE(body) << body.error().debug();
    auto reader = StoreReader::open(*body, 1);
    ASSERT_TRUE(reader);
    // On the thread the file was finished when the writer was dropped: the sent block reads back,
    // but document 1, the buffered "abc", is absent.
    EXPECT_EQ(doc_text(reader->read_stored_doc_bytes(0)), "12345678");
    EXPECT_FALSE(reader->read_stored_doc_bytes(1));
  }
}

}  // namespace
}  // namespace vantrel
