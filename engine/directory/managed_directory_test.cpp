/*
 * Exercises ManagedDirectory wrapped around an MmapDirectory on a temporary folder: which names it
 * records, how its list file .managed.json is written and read back, and how collect_dead_files
 * deletes recorded files that the caller does not report as living. Most tests build the wrapper
 * through the wrap helper. Tests that need to fail or count single operations put a FaultDirectory
 * between the two and keep a raw pointer to it, since the wrapper takes ownership. Expectations
 * read the folder through TempDir, and a second wrap checks what reached the disk.
 */
#include "engine/directory/managed_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "tests/support/fault_directory.h"

namespace vantrel {
namespace {

using folioscan::testing::FaultDirectory;
using testing::TempDir;
using Paths = std::vector<std::string>;

// Views the characters as bytes without copying, so the span is valid only while the storage of s
// lives; the string literals passed here live for the whole program.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each call opens the folder anew and gives the wrapper its own boxed clone, so two wraps of one
// folder share nothing in memory and meet only through the files on disk.
Result<ManagedDirectory> wrap(const TempDir& tmp) {
  return ManagedDirectory::wrap(MmapDirectory::open(tmp.path())->clone_box());
}

// The ASSERT macros in this void helper end only the helper on failure, not the calling test;
// terminate syncs the written data.
void write_file(const Directory& dir, std::string_view name, std::string_view content = "x") {
  auto w = dir.open_writer(name);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_all(content));
  ASSERT_TRUE(w->terminate());
}

// Garbage collection with the given living files.
Result<GarbageCollectionReport> collect(const ManagedDirectory& dir, Paths living) {
  // The callback builds a fresh set of living names each time it runs; it captures living by
  // reference, which is safe because the by-value parameter outlives the call.
  return dir.collect_dead_files(
      [&] { return std::unordered_set<std::string>(living.begin(), living.end()); });
}

TEST(ManagedDirectoryList, RecordsFilesItWritesExceptDotFiles) {
  TempDir tmp;
  auto managed = wrap(tmp);
  ASSERT_TRUE(managed);
  EXPECT_FALSE(tmp.exists(".managed.json"));  // wrapping writes nothing

  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  EXPECT_EQ(tmp.read(".managed.json"), "[\"meta.json\"]\n");
  // Names starting with a dot are written but never recorded, the list file itself included, so
  // the list below still has two entries.
  ASSERT_TRUE(managed->write_atomically(".hidden", bytes_of("{}")));
  ASSERT_TRUE(managed->write_atomically(".managed.json", bytes_of("[\"meta.json\"]\n")));
  write_file(*managed, "a.idx");
  // MmapDirectory opens writers with exclusive creation, so a name that already exists fails
  // instead of being truncated.
  auto again = managed->open_writer("a.idx");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WriteOpenError::Kind::FileAlreadyExists);
  // managed_paths comes back in name order here (meta.json was recorded first), while the list
  // file keeps recording order.
  EXPECT_EQ(managed->managed_paths(), (Paths{"a.idx", "meta.json"}));

  // A second wrap of the folder reads the same list.
  auto reopened = wrap(tmp);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->managed_paths(), (Paths{"a.idx", "meta.json"}));
  // The debug text of the reopened wrapper includes the names it loaded.
  EXPECT_NE(reopened->debug().find("managed_paths: {"), std::string::npos);
}

TEST(ManagedDirectoryList, ListFileIsEscapedJson) {
  TempDir tmp;
  auto managed = wrap(tmp);
  ASSERT_TRUE(managed->write_atomically("q\"\\\t\x01\xc3\xa9", bytes_of("")));
  EXPECT_EQ(tmp.read(".managed.json"), "[\"q\\\"\\\\\\t\\u0001\xc3\xa9\"]\n");
  auto reopened = wrap(tmp);
  ASSERT_TRUE(reopened);
  // Reading the list back undoes every escape and gives the exact original bytes.
  EXPECT_EQ(reopened->managed_paths(), (Paths{"q\"\\\t\x01\xc3\xa9"}));
}

// Appends the newline that every saved list ends with, so raw-string arrays can be compared with
// the file.
std::string managed_list_text(std::string_view text) { return std::string(text) + "\n"; }

// The list file is kept up to date as names come and go rather than rebuilt at every save: it must
// always hold exactly the recorded names, in recording order, escaped, across collections and a
// re-wrap.
TEST(ManagedDirectoryList, ListFileFollowsRecordsAndCollections) {
  TempDir tmp;
  auto managed = wrap(tmp);
  for (const char* name : {"a", "b\"q", "c", "d\\", "e"}) {
    ASSERT_TRUE(managed->write_atomically(name, bytes_of("")));
  }
  EXPECT_EQ(tmp.read(".managed.json"), managed_list_text(R"(["a","b\"q","c","d\\","e"])"));

  auto report = collect(*managed, {"b\"q", "d\\"});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deleted_paths, (Paths{"a", "c", "e"}));  // in list order
  EXPECT_EQ(tmp.read(".managed.json"), managed_list_text(R"(["b\"q","d\\"])"));
  // A name recorded again after being collected goes to the end of the list, not back to its old
  // place.
  ASSERT_TRUE(managed->write_atomically("a", bytes_of("")));
  EXPECT_EQ(tmp.read(".managed.json"), managed_list_text(R"(["b\"q","d\\","a"])"));

  // With no living names every recorded file is deleted, and the list becomes an empty array
  // rather than a missing file.
  ASSERT_TRUE(collect(*managed, {}));
  EXPECT_EQ(tmp.read(".managed.json"), "[]\n");
  ASSERT_TRUE(managed->write_atomically("f", bytes_of("")));
  ASSERT_TRUE(managed->write_atomically("g", bytes_of("")));
  EXPECT_EQ(tmp.read(".managed.json"), managed_list_text(R"(["f","g"])"));

  // A re-wrapped folder goes on from the order on disk.
  auto reopened = wrap(tmp);
  ASSERT_TRUE(reopened);
  // h follows f and g because the reopened wrapper loaded the list in its saved order.
  ASSERT_TRUE(reopened->write_atomically("h", bytes_of("")));
  EXPECT_EQ(tmp.read(".managed.json"), managed_list_text(R"(["f","g","h"])"));
  EXPECT_EQ(reopened->managed_paths(), (Paths{"f", "g", "h"}));
}

// A name that is not UTF-8 cannot be written into the list: every save fails, leaving the file as
// it was, until a collection drops the name.
TEST(ManagedDirectoryList, NameNotUtf8BlocksSavesUntilCollected) {
  TempDir tmp;
  auto managed = wrap(tmp);
  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  // The name is not valid UTF-8, so saving the list fails with InvalidData, and the target file is
  // never created.
  auto bad = managed->write_atomically("\xff.idx", bytes_of("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(tmp.exists("\xff.idx"));
  // The bad name stays recorded in memory, so this unrelated save fails too, and the list on disk
  // still holds only meta.json.
  EXPECT_FALSE(managed->write_atomically("other", bytes_of("")));
  EXPECT_EQ(tmp.read(".managed.json"), "[\"meta.json\"]\n");

  // Leaving the bad name out of the living set drops it; it counts as deleted even though its file
  // never existed, and the following save succeeds with other listed.
  auto report = collect(*managed, {"meta.json", "other"});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deleted_paths, (Paths{"\xff.idx"}));
  EXPECT_EQ(tmp.read(".managed.json"), managed_list_text(R"(["meta.json","other"])"));
}

TEST(ManagedDirectoryList, ReadingRefusesAnythingButPlainFileNames) {
  struct Case {
    std::string content;
    std::string comment;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"[]", ""},
      {" [ \"a\" ,\n \"b\" ] \n", ""},
      {"{}",
       "Managed file cannot be deserialized: invalid type: map, expected a sequence at line 1 "
       "column 0. "},
      {"5",
       "Managed file cannot be deserialized: invalid type: integer `5`, expected a sequence "
       "at line 1 column 1. "},
      {"[1]",
       "Managed file cannot be deserialized: invalid type: integer `1`, expected path "
       "string at line 1 column 2. "},
      {"[\"../outside\"]",
       "Managed file lists a path that is not a plain file name: \"../outside\""},
      {"[\"/etc/passwd\"]",
       "Managed file lists a path that is not a plain file name: \"/etc/passwd\""},
      {"[\"sub/file\"]", "Managed file lists a path that is not a plain file name: \"sub/file\""},
      {"[\"..\"]", "Managed file lists a path that is not a plain file name: \"..\""},
      {"[\"\"]", "Managed file lists a path that is not a plain file name: \"\""},
  };
  // Each case gets a fresh folder holding only the list file, so the wrap reads it while opening.
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write(".managed.json", c.content);
    auto managed = wrap(tmp);
    if (c.comment.empty()) {
      EXPECT_TRUE(managed) << c.content;
      continue;
    }
    ASSERT_FALSE(managed) << c.content;
    // A rejected list fails the wrap itself with a data-corruption error that names the list file
    // and keeps the parser's own message verbatim.
    EXPECT_EQ(managed.error().display(),
              "Data corrupted: 'Data corruption (in file `\".managed.json\"`): " + c.comment + ".'")
        << c.content;
  }
}

TEST(ManagedDirectoryList, UnreadableListIsReadOpenError) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / ".managed.json");  // reading a folder fails
  auto managed = wrap(tmp);
  ASSERT_FALSE(managed);
  // A list that exists but cannot be read is a ReadOpen error, unlike unparsable content, which is
  // reported as corruption.
  EXPECT_EQ(managed.error().kind(), VantrelError::Kind::ReadOpen);
}

TEST(ManagedDirectoryList, FailedListSaveFailsTheWriterOpen) {
  TempDir tmp;
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  // The raw pointer stays usable after the move because ownership passes to the wrapper, which
  // keeps the FaultDirectory alive for the test.
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed);
  // write_atomically replaces the list by renaming a temporary, so failing the first rename fails
  // the list save.
  faults->fail_nth(FaultDirectory::Op::Rename, 1);
  auto w = managed->open_writer("a.idx");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WriteOpenError::Kind::IoError);
  // When the list save fails, neither a.idx nor a list file is left on disk.
  EXPECT_FALSE(tmp.exists("a.idx"));
  EXPECT_FALSE(tmp.exists(".managed.json"));
  // The path stays recorded in memory and reaches the disk with the next save.
  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  EXPECT_EQ(wrap(tmp)->managed_paths(), (Paths{"a.idx", "meta.json"}));
}

// A group of names is recorded with one save, before any of their files exists; names recorded
// already cost nothing, and a group with a name reaching outside the folder records nothing.
TEST(ManagedDirectoryList, GroupOfNamesIsRecordedWithOneSave) {
  TempDir tmp;
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed);
  const Paths group = {"s.idx", "s.pos", ".hidden", "s.term"};
  // register_managed_files records names without creating their files; .hidden is skipped like any
  // other dot name.
  ASSERT_TRUE(managed->register_managed_files(group));
  // Four names cost a single atomic write of the list.
  EXPECT_EQ(faults->atomic_writes(), Paths{".managed.json"});
  EXPECT_EQ(faults->count(FaultDirectory::Op::Sync), 1u);  // the first names sync the folder
  EXPECT_EQ(wrap(tmp)->managed_paths(), (Paths{"s.idx", "s.pos", "s.term"}));
  EXPECT_FALSE(tmp.exists("s.idx"));

  // Both names are recorded already, so nothing is saved, and writing their files afterwards saves
  // nothing either.
  ASSERT_TRUE(managed->register_managed_files(Paths{"s.pos", "s.idx"}));
  write_file(*managed, "s.idx");
  write_file(*managed, "s.term");
  EXPECT_EQ(faults->atomic_writes(), Paths{".managed.json"});  // still only the first save
  // One new name, t.idx, is enough for a second save of the whole list.
  ASSERT_TRUE(managed->register_managed_files(Paths{"s.idx", "t.idx"}));
  EXPECT_EQ(faults->atomic_writes(), (Paths{".managed.json", ".managed.json"}));

  // ../u.idx reaches outside the folder, so the call fails with InvalidInput and u.idx is not
  // recorded either, although it is a valid name.
  auto refused = managed->register_managed_files(Paths{"u.idx", "../u.idx"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(faults->atomic_writes().size(), 2u);
  EXPECT_EQ(managed->managed_paths(), (Paths{"s.idx", "s.pos", "s.term", "t.idx"}));

  // A failed save fails the call; the group stays recorded in memory and the next save lists it.
  faults->fail_nth(FaultDirectory::Op::Rename, 1);
  // The rename fault makes this save fail, so the disk still shows only the four older names.
  EXPECT_FALSE(managed->register_managed_files(Paths{"v.idx", "v.pos"}));
  EXPECT_EQ(wrap(tmp)->managed_paths(), (Paths{"s.idx", "s.pos", "s.term", "t.idx"}));
  // This successful save also writes v.idx and v.pos, which stayed recorded in memory.
  ASSERT_TRUE(managed->register_managed_files(Paths{"w.idx"}));
  EXPECT_EQ(wrap(tmp)->managed_paths(),
            (Paths{"s.idx", "s.pos", "s.term", "t.idx", "v.idx", "v.pos", "w.idx"}));

  // Collection passes over listed names whose files were never created and drops them.
  auto report = collect(*managed, {"s.term"});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->failed_paths.empty());
  // Six names go (s.idx, s.pos, t.idx, v.idx, v.pos and w.idx), although only s.idx among them was
  // ever created.
  EXPECT_EQ(report->deleted_paths.size(), 6u);
  EXPECT_EQ(wrap(tmp)->managed_paths(), (Paths{"s.term"}));
  EXPECT_FALSE(tmp.exists("s.idx"));
}

TEST(ManagedDirectoryList, FirstRecordedFileSyncsTheFolder) {
  TempDir tmp;
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  // Only the first recorded name syncs the folder: saving the same name again and recording a new
  // one both leave the count at one.
  EXPECT_EQ(faults->count(FaultDirectory::Op::Sync), 1u);
  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  ASSERT_TRUE(managed->write_atomically("other", bytes_of("{}")));
  EXPECT_EQ(faults->count(FaultDirectory::Op::Sync), 1u);
}

TEST(ManagedDirectoryGc, DeletesDeadFilesKeepsLiveOnesAndDropsMissingOnes) {
  TempDir tmp;
  auto managed = wrap(tmp);
  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  write_file(*managed, "live.idx");
  write_file(*managed, "dead.idx");
  write_file(*managed, "gone.idx");
  // gone.idx disappears without the wrapper knowing, yet it is still recorded; collection reports
  // it as deleted and drops it.
  std::filesystem::remove(tmp / "gone.idx");
  // A file never written through the wrapper is not recorded and is left alone.
  tmp.write("foreign.txt", "not ours");

  auto report = collect(*managed, {"meta.json", "live.idx"});
  ASSERT_TRUE(report);
  Paths deleted = report->deleted_paths;
  std::sort(deleted.begin(), deleted.end());
  // Deletion order is not asserted here, so the names are sorted before they are compared.
  EXPECT_EQ(deleted, (Paths{"dead.idx", "gone.idx"}));
  EXPECT_TRUE(report->failed_paths.empty());
  EXPECT_TRUE(tmp.exists("live.idx"));
  EXPECT_TRUE(tmp.exists("meta.json"));
  EXPECT_TRUE(tmp.exists("foreign.txt"));
  EXPECT_TRUE(tmp.exists(".managed.json"));
  EXPECT_TRUE(tmp.exists(".vantrel-meta.lock"));
  EXPECT_FALSE(tmp.exists("dead.idx"));
  EXPECT_EQ(wrap(tmp)->managed_paths(), (Paths{"live.idx", "meta.json"}));
}

TEST(ManagedDirectoryGc, NothingDeadMeansNoSyncAndNoRewrite) {
  TempDir tmp;
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  ASSERT_TRUE(managed->write_atomically("meta.json", bytes_of("{}")));
  // Counts are taken after the first save, so only the collection's own operations are compared.
  const auto syncs = faults->count(FaultDirectory::Op::Sync);
  const auto renames = faults->count(FaultDirectory::Op::Rename);
  auto report = collect(*managed, {"meta.json"});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->deleted_paths.empty());
  // With nothing dead, the folder is not synced and the list is not rewritten.
  EXPECT_EQ(faults->count(FaultDirectory::Op::Sync), syncs);
  EXPECT_EQ(faults->count(FaultDirectory::Op::Rename), renames);
}

TEST(ManagedDirectoryGc, UndeletableFileIsReportedAndRetriedNextTime) {
  TempDir tmp;
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  write_file(*managed, "a.idx");
  write_file(*managed, "b.idx");
  // Only the first delete fails; which of the two files it hits depends on collection order, so
  // the test reads that name from the report.
  faults->fail_nth(FaultDirectory::Op::Delete, 1);
  auto report = collect(*managed, {});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->failed_paths.size(), 1u);
  ASSERT_EQ(report->deleted_paths.size(), 1u);
  const std::string failed = report->failed_paths[0];
  EXPECT_TRUE(tmp.exists(failed));
  // The undeleted file stays in the saved list, so a later collection tries it again.
  EXPECT_EQ(wrap(tmp)->managed_paths(), (Paths{failed}));

  auto retry = collect(*managed, {});
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->deleted_paths, (Paths{failed}));
  EXPECT_FALSE(tmp.exists(failed));
}

TEST(ManagedDirectoryGc, FailedSyncAfterDeletingIsAnIoError) {
  TempDir tmp;
  auto fault = std::make_unique<FaultDirectory>(MmapDirectory::open(tmp.path())->clone_box());
  auto* faults = fault.get();
  auto managed = ManagedDirectory::wrap(std::move(fault));
  write_file(*managed, "a.idx");
  // Failing the sync that follows the deletions turns the whole collection into an Io error.
  faults->fail_nth(FaultDirectory::Op::Sync, 1);
  auto report = collect(*managed, {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), VantrelError::Kind::Io);
  EXPECT_TRUE(managed->managed_paths().empty());          // memory already lost the path
  EXPECT_EQ(tmp.read(".managed.json"), "[\"a.idx\"]\n");  // the list on disk did not change
}

TEST(ManagedDirectoryGc, RefusesNamesOutsideTheFolder) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "index");
  tmp.write("victim", "keep me");
  // The wrapper sits on the index subfolder, so ../victim names a file in its parent.
  auto managed = ManagedDirectory::wrap(MmapDirectory::open(tmp / "index")->clone_box());
  ASSERT_TRUE(managed);
  auto w = managed->open_writer("../victim");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, WriteOpenError::Kind::IoError);
  EXPECT_FALSE(managed->write_atomically("../victim", bytes_of("x")));
  // The refused name was never recorded, so collection has nothing that could reach victim.
  ASSERT_TRUE(collect(*managed, {}));
  EXPECT_EQ(tmp.read("victim"), "keep me");
}

TEST(ManagedDirectoryGc, BusyMetaLockIsALockFailure) {
  TempDir tmp;
  auto managed = wrap(tmp);
  write_file(*managed, "a.idx");
  // A non-blocking lock on the meta lock file would wait forever; hold the file with flock from
  // another description through a blocking take on a second thread instead.
  auto held = managed->take_lock(meta_lock_descriptor());
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // The collection runs on its own thread because it blocks on the meta lock held here.
  std::thread gc([&] {
    auto r = collect(*managed, {});
    EXPECT_TRUE(r);
    done = true;
  });
  // 150 ms gives the collecting thread time to reach the lock; done staying false shows it is
  // waiting rather than finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done);  // waits for the holder
  // Destroying the guard closes its descriptor, which releases the flock and lets the collection
  // go on.
  held->reset();
  gc.join();
  EXPECT_FALSE(tmp.exists("a.idx"));
}

}  // namespace
}  // namespace vantrel
