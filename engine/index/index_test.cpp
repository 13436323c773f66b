/*
 * Covers the index life cycle around the meta file. It checks which creation requests are refused
 * without writing anything, that a damaged managed list fails the open, and that segment records
 * stay in the inventory only while held. It also checks that segment component files write once
 * and read back, and which files garbage collection deletes.
 */
#include "engine/index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::app_schema;
using testing::TempDir;

// Writes the four bytes "data" into the component and terminates the writer. A failed ASSERT
// returns only from this helper.
void write_component(const Segment& segment, SegmentComponent component) {
  auto w = segment.open_write(component);
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_TRUE(w->write_all(std::string_view("data")));
  ASSERT_TRUE(w->terminate());
}

// Sorts a copy, so two path lists compare regardless of listing order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(IndexCreation, RefusesMissingFoldersExistingIndexesAndBadRequests) {
  TempDir tmp;
  // A missing folder is refused as DirectoryOpen and is not created.
  auto missing = create_index_in_dir(tmp / "absent", app_schema());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VantrelError::Kind::DirectoryOpen);
  EXPECT_FALSE(tmp.exists("absent"));

  // An existing meta file makes creation fail without overwriting it or writing a managed list.
  tmp.write("meta.json", "not touched");
  auto exists = create_index_in_dir(tmp.path(), app_schema());
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().display(), "Index already exists");
  EXPECT_EQ(tmp.read("meta.json"), "not touched");
  EXPECT_FALSE(tmp.exists(".managed.json"));

  TempDir empty;
  EXPECT_EQ(create_index_in_dir(empty.path(), SchemaPtr()).error().display(),
            "An invalid argument was passed: 'no schema passed'");
  IndexCreationRequest request;
  request.schema = app_schema();
  // The sort field must exist in the schema.
  request.settings.sort_by_field = IndexSortByField{"nope", SortOrder::Asc};
  EXPECT_EQ(create_index_in_dir(empty.path(), request).error().display(),
            "An invalid argument was passed: 'Field to sort index nope not found in schema'");
  // The field exists but is not a single-value fast field.
  request.settings.sort_by_field = IndexSortByField{"body", SortOrder::Asc};
  EXPECT_EQ(create_index_in_dir(empty.path(), request).error().display(),
            "An invalid argument was passed: 'Field body is no fast field. Field needs to be a "
            "single value fast field to be used to sort an index'");
  // None of the refused requests left a meta file behind.
  EXPECT_FALSE(empty.exists("meta.json"));
  EXPECT_EQ(require_builder_schema(IndexCreationRequest{}).error().display(),
            "Missing required index builder argument when open/create index: 'schema'");
}

TEST(IndexCreation, DamagedManagedListFailsTheOpen) {
  TempDir tmp;
  ASSERT_TRUE(create_index_in_dir(tmp.path(), app_schema()));
  // An entry that leads outside the index folder makes the list count as corrupted.
  tmp.write(".managed.json", "[\"meta.json\", \"../../home/user/file\"]");
  auto opened = open_index_in_dir(tmp.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), VantrelError::Kind::DataCorrupted);
}

TEST(SegmentRecords, NewSegmentsAreTrackedUntilReleased) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), app_schema());
  ASSERT_TRUE(index);
  {
    // A new segment starts with max_doc 0, no deletes and its temporary-store flag on, as one live
    // record.
    Segment segment = new_segment(*index);
    EXPECT_EQ(segment.meta.max_doc(), 0u);
    EXPECT_FALSE(segment.meta.deletes());
    EXPECT_TRUE(segment.meta.temp_store_in_use());
    EXPECT_EQ(index->inventory()->live_count(), 1u);
    // Each derived meta is a record of its own, so the list holds three. num_docs is max_doc minus
    // deletes: 10 - 2 = 8.
    SegmentMeta with_docs = segment.meta.with_max_doc(10);
    SegmentMeta with_deletes = with_docs.with_delete_meta(2, 42);
    EXPECT_EQ(with_deletes.num_docs(), 8u);
    EXPECT_TRUE(with_deletes.temp_store_in_use());
    // The deletes path is the short id, then the delete opstamp, then ".del".
    EXPECT_EQ(segment_component_path(with_deletes, SegmentComponent::Delete),
              segment.id().short_uuid_string() + ".42.del");
    EXPECT_EQ(index->inventory()->list().size(), 3u);
    // A meta file may claim more deletes than documents; the count of live ones stays at 0.
    EXPECT_EQ(with_docs.with_delete_meta(11, 43).num_docs(), 0u);
    EXPECT_EQ(with_docs.with_delete_meta(10, 43).num_docs(), 0u);
  }
  // Leaving the block released all three records.
  EXPECT_EQ(index->inventory()->live_count(), 0u);
  EXPECT_TRUE(index->inventory()->list().empty());

  // Waiters wake when records come and go.
  std::thread waiter([&] { index->inventory()->wait_until([](size_t n) { return n == 1; }); });
  SegmentMeta kept = create_segment_meta(*index);
  waiter.join();
}

TEST(SegmentFiles, WrittenThroughTheSegmentAndReadBackWithoutFooter) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), app_schema());
  Segment segment = new_segment(*index);
  write_component(segment, SegmentComponent::Store);
  auto body = segment.open_read(SegmentComponent::Store);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->read_bytes()->as_string_view(), "data");
  // A component that has already been written cannot be opened for writing again.
  auto again = segment.open_write(SegmentComponent::Store);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), VantrelError::Kind::WriteOpen);
  // A component never written cannot be opened.
  EXPECT_FALSE(segment.open_read(SegmentComponent::Terms));
}

TEST(GarbageCollection, KeepsLiveSegmentsAndMetaAndDeletesTheRest) {
  TempDir tmp;
  auto index = create_index_in_dir(tmp.path(), app_schema());
  ASSERT_TRUE(index);
  // Optional, so the dead segment's record can be released partway through the test.
  std::optional<Segment> live = new_segment(*index);
  std::optional<Segment> dead = new_segment(*index);
  for (auto c : {SegmentComponent::Postings, SegmentComponent::Store, SegmentComponent::TempStore,
                 SegmentComponent::Delete}) {
    write_component(*live, c);
    write_component(*dead, c);
  }
  const std::string dead_store = dead->relative_path(SegmentComponent::Store);
  // Releasing the record leaves its four files with no live owner.
  dead.reset();
  // A file the managed list never recorded is never deleted.
  tmp.write("foreign.txt", "not recorded");

  auto report = garbage_collect_files(*index);
  ASSERT_TRUE(report);
  // Exactly the dead segment's four components.
  EXPECT_EQ(report->deleted_paths.size(), 4u);
  EXPECT_TRUE(report->failed_paths.empty());
  EXPECT_FALSE(tmp.exists(dead_store));
  for (auto c : {SegmentComponent::Postings, SegmentComponent::Store, SegmentComponent::TempStore,
                 SegmentComponent::Delete}) {
    EXPECT_TRUE(tmp.exists(live->relative_path(c)));
  }
  EXPECT_TRUE(tmp.exists("meta.json"));
  EXPECT_TRUE(tmp.exists("foreign.txt"));

  // The temporary store goes once its flag is cleared.
  live->meta.set_temp_store_in_use(false);
  report = garbage_collect_files(*index);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deleted_paths,
            std::vector<std::string>{live->relative_path(SegmentComponent::TempStore)});

  // A deletes file of an older opstamp goes once no live record carries that opstamp.
  const std::string old_deletes = live->relative_path(SegmentComponent::Delete);  // ".0.del"
  SegmentMeta newer = live->meta.with_delete_meta(1, 7);
  // Writes the newer deletes file through a segment holding the newer meta; replacing live->meta
  // then leaves no record with opstamp 0.
  write_component(Segment{*index, newer}, SegmentComponent::Delete);
  live->meta = newer;
  report = garbage_collect_files(*index);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deleted_paths, std::vector<std::string>{old_deletes});
  EXPECT_TRUE(tmp.exists(live->meta.relative_path(SegmentComponent::Delete)));

  // Nothing dead: nothing deleted.
  report = garbage_collect_files(*index);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->deleted_paths.empty());
  // Afterwards the managed list holds only the meta file and the live segment's three remaining
  // files.
  EXPECT_EQ(sorted(index->directory().managed_paths()),
            sorted({"meta.json", live->meta.relative_path(SegmentComponent::Postings),
                    live->meta.relative_path(SegmentComponent::Store),
                    live->meta.relative_path(SegmentComponent::Delete)}));
}

TEST(GarbageCollection, UndeletableFileStaysRecordedForTheNextRun) {
  TempDir tmp;
  ASSERT_TRUE(create_index_in_dir(tmp.path(), app_schema()));
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed);
  auto inventory = SegmentInventory::create();
  auto meta = read_meta_file(*managed, inventory);
  ASSERT_TRUE(meta);
  // Builds the index on the fault-injecting directory, so a delete made by garbage collection can
  // be made to fail.
  Index index = index_from_parts(std::move(*managed), *meta, inventory);
  std::string name;
  {
    Segment segment = new_segment(index);
    write_component(segment, SegmentComponent::Postings);
    name = segment.relative_path(SegmentComponent::Postings);
  }
  faults->fail_nth(FaultDirectory::Op::Delete, 1);
  auto report = garbage_collect_files(index);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->failed_paths, std::vector<std::string>{name});
  EXPECT_TRUE(tmp.exists(name));
  // A file that could not be deleted stays in the managed list, which lets the next run try it
  // again.
  EXPECT_NE(tmp.read(".managed.json").find(name), std::string::npos);

  report = garbage_collect_files(index);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deleted_paths, std::vector<std::string>{name});
  // After the retry succeeds, the list is back to the meta file alone.
  EXPECT_EQ(tmp.read(".managed.json"), "[\"meta.json\"]\n");
}

}  // namespace
}  // namespace vantrel
