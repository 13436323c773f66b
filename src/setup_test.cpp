/*
 * Tests the schema's fixed handles and field options, and the check that accepts or rejects a
 * stored schema. With XDG_DATA_HOME redirected to a temporary folder, it also runs set-up end to
 * end: the first and second start, making folders private, the one-process lock, file modes under
 * a permissive mask, and rebuilding an unusable index. The set-up tests depend on each start()
 * releasing its lock before the next one begins. The PrivateFolders tests cover the folder helpers
 * on their own.
 */
#include "src/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "engine/index/index.h"
#include "src/folder_registry.h"
#include "src/indexing_run.h"
#include "src/instance_lock.h"
#include "src/private_folder.h"
#include "src/test_temp_folder.h"

namespace folioscan {
namespace {

TEST(IndexSchema, SixTextFieldsWithFixedHandles) {
  IndexSchema built = build_index_schema();
  // IndexFields lists file_name, file_path, body, root, has_quote, file_stamp, so the values 0, 1,
  // 5, 2, 3, 4 are the positions those fields get from build_index_schema.
  EXPECT_EQ(built.fields, (IndexFields{0, 1, 5, 2, 3, 4}));
  ASSERT_EQ(built.schema->num_fields(), 6u);
  struct Expect {
    const char* name;
    const char* tokenizer;
    vantrel::RecordOption record;
    bool stored;
  };
  // Indexed in schema order: entry i describes the field at position i.
  const Expect expected[] = {
      {"file_name", "default", vantrel::RecordOption::WithFreqsAndPositions, true},
      {"file_path", "raw", vantrel::RecordOption::Basic, true},
      {"root", "raw", vantrel::RecordOption::Basic, true},
      {"has_quote", "raw", vantrel::RecordOption::Basic, false},
      {"file_stamp", "raw", vantrel::RecordOption::Basic, false},
      {"body", "default", vantrel::RecordOption::WithFreqsAndPositions, true},
  };
  for (uint32_t i = 0; i < 6; ++i) {
    const auto& entry = built.schema->get_field_entry(i);
    EXPECT_EQ(entry.name, expected[i].name);
    ASSERT_EQ(entry.field_type.kind(), vantrel::FieldType::Kind::Str) << entry.name;
    ASSERT_NE(entry.field_type.text_options(), nullptr);
    const auto& options = *entry.field_type.text_options();
    ASSERT_TRUE(options.indexing) << entry.name;
    EXPECT_EQ(options.indexing->tokenizer, expected[i].tokenizer) << entry.name;
    EXPECT_EQ(options.indexing->record, expected[i].record) << entry.name;
    // Every field, the hand-built body included, keeps fieldnorms.
    EXPECT_TRUE(options.indexing->fieldnorms) << entry.name;
    EXPECT_EQ(options.stored, expected[i].stored) << entry.name;
    EXPECT_FALSE(options.fast.is_fast()) << entry.name;
    EXPECT_FALSE(options.coerce) << entry.name;
  }
}

// A schema like ours with one change applied to the field list.
vantrel::SchemaPtr variant(const std::function<void(std::vector<vantrel::FieldEntry>&)>& change) {
  // Rebuilding from copied entries keeps every field exactly as ours except what change touches;
  // erasing an entry shifts every later field down one position.
  auto entries = build_index_schema().schema->fields();
  change(entries);
  vantrel::SchemaBuilder builder;
  for (auto& entry : entries) builder.add_field(entry);
  return std::move(builder).build();
}

TEST(IndexSchema, StoredSchemaMustMatchTheHandles) {
  const IndexSchema ours = build_index_schema();
  struct Case {
    const char* name;
    vantrel::SchemaPtr stored;
    bool fits;
  };
  const Case cases[] = {
      {"same schema", ours.schema, true},
      {"lacks has_quote", variant([](auto& e) { e.erase(e.begin() + 3); }), false},
      {"root not indexed",
       variant([](auto& e) { e[2].field_type = vantrel::FieldType::str(vantrel::TextOptions{}); }),
       false},
      // The handles name body at 5 and file_name at 0: a missing or different one would make
      // every indexing run fail, so the index is rebuilt.
      {"lacks body", variant([](auto& e) { e.pop_back(); }), false},
      {"file_name analysed differently", variant([](auto& e) {
         // file_name stays present, so only the per-handle entry comparison can reject this
         // schema.
         e[0].field_type = vantrel::FieldType::str(vantrel::string_options_preset());
       }),
       false},
      {"fields in another order", variant([](auto& e) { std::swap(e[1], e[2]); }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_schema_fits(*c.stored, ours), c.fits) << c.name;
  }
}

class SetupTest : public ::testing::Test {
 protected:
  // Points set-up's data folder into the temporary folder; data() below assumes it resolves to
  // share/<identifier> there.
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    // The old value is saved only if it was set, so TearDown can either restore it or unset the
    // variable.
    if (old) saved_ = old;
    setenv("XDG_DATA_HOME", (temp.path() / "share").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  // One start of the application: its state after set-up.
  std::shared_ptr<AppState> start() {
    // Each start gets a new handle, so nothing is shared with an earlier start except what is on
    // disk.
    auto app = shell::AppHandle::create("com.folioscan.app");
    auto done = setup_app(app);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    auto state = app.try_state<AppState>();
    // The returned AppState outlives the handle. The next start() still succeeds, which needs this
    // start's lock to be released.
    app.shutdown();
    return state;
  }
  std::filesystem::path data() const { return temp.path() / "share" / "com.folioscan.app"; }
  std::filesystem::path index_dir() const { return data() / "vantrel-index"; }
  bool needs_reindex(AppState& state) { return **state.needs_reindex.lock(); }
  // Replaces the index by one created with `schema`.
  void recreate_index_with(vantrel::SchemaPtr schema) {
    // Plants an index whose stored schema differs from ours, to see whether set-up rejects it.
    std::filesystem::remove_all(index_dir());
    std::filesystem::create_directories(index_dir());
    ASSERT_TRUE(vantrel::create_index_in_dir(index_dir(), std::move(schema)));
  }

  TestTempFolder temp;
  std::optional<std::string> saved_;
};

TEST_F(SetupTest, FirstStartCreatesAPrivateDataFolderAndANewIndex) {
  auto state = start();
  ASSERT_TRUE(state);
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  // Any group or other bit would mean the folder was not made private.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(index_dir() / "meta.json"));
  EXPECT_EQ(state->registry_path, data() / "indexed-folders.json");
  // With no registry file, the registered folder list is empty.
  EXPECT_TRUE(clone_registered_folders(*state).value().empty());
  EXPECT_FALSE(needs_reindex(*state));
  auto engine = state->engine.lock();
  EXPECT_EQ((*engine)->fields, (IndexFields{0, 1, 5, 2, 3, 4}));
  EXPECT_NE(**(*engine)->index->lock(), nullptr);
  // Set-up alone does not write the registry.
  EXPECT_FALSE(std::filesystem::exists(data() / "indexed-folders.json"));

  // The second start opens the same index as it is.
  std::ofstream(index_dir() / "keep-me") << "x";
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_FALSE(needs_reindex(*again));
  // The stray file surviving shows the index folder was opened as it is, not wiped.
  EXPECT_TRUE(std::filesystem::exists(index_dir() / "keep-me"));
}

TEST_F(SetupTest, AnExistingDataFolderIsMadePrivate) {
  std::filesystem::create_directories(data());
  // Widens a folder that already exists, to check that set-up narrows it back to 0700.
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  ASSERT_TRUE(start());
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One process per data folder: while one holds it, a second set-up fails with a plain text and
// changes nothing on disk.
TEST_F(SetupTest, ASecondProcessOnTheSameDataFolderStopsTouchingNothing) {
  auto first = shell::AppHandle::create("com.folioscan.app");
  ASSERT_TRUE(setup_app(first));
  auto lock = first.try_state<InstanceLock>();
  ASSERT_TRUE(lock);
  // The lock's descriptor is close-on-exec, so child processes do not inherit the lock.
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);

  std::ofstream(data() / "indexed-folders.json") << "[\"/cases/a\"]";
  // A mode set-up would tighten, so that an unchanged mode afterwards proves the refused set-up
  // stopped first.
  ASSERT_EQ(::chmod(data().c_str(), 0750), 0);  // as another program might leave it
  // Paths with modification times, sorted, so the two listings can be compared directly.
  auto listing = [&] {
    std::vector<std::pair<std::string, std::filesystem::file_time_type>> entries;
    for (auto& e : std::filesystem::recursive_directory_iterator(data()))
      entries.emplace_back(e.path().string(), e.last_write_time());
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto before = listing();

  auto second = shell::AppHandle::create("com.folioscan.app");
  auto refused = setup_app(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "folioscan is already running with the data folder " +
                                 data().string() + " (another process holds " +
                                 (data() / "folioscan.lock").string() + ")");
  EXPECT_FALSE(second.try_state<AppState>());
  // Same paths and times: the refused set-up created, removed and rewrote nothing.
  EXPECT_EQ(listing(), before);
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  second.shutdown();

  // Once the first process is gone the data folder can be used again.
  first.shutdown();
  // Reassigning drops the runtime holding the lock, and lock.reset drops the test's own reference;
  // both must go before a new start can take the lock.
  first = shell::AppHandle::create("com.folioscan.app");  // drops the last reference to the lock
  lock.reset();
  EXPECT_TRUE(start());
}

TEST(PrivateFolders, AFileInThePathGivesTheSystemsText) {
  TestTempFolder temp;
  std::ofstream(temp.path() / "plain") << "x";
  // The error text is the system message followed by the errno in parentheses: ENOTDIR when a path
  // step is a file, EEXIST when the target itself is one.
  EXPECT_EQ(create_private_folders(temp.path() / "plain" / "data" / "index").error(),
            "Not a directory (os error 20)");
  EXPECT_EQ(create_private_folders(temp.path() / "plain").error(), "File exists (os error 17)");
  EXPECT_TRUE(create_private_folders(temp.path() / "a" / "b"));
  // Calling it twice on the same path succeeds.
  EXPECT_TRUE(create_private_folders(temp.path() / "a" / "b")) << "an existing folder is fine";
}

TEST(PrivateFolders, OnlyAFolderOfOursIsTightened) {
  TestTempFolder temp;
  const auto folder = temp.path() / "data";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(folder, temp.path() / "link");
  // Succeeds through the link yet leaves the target's mode alone; only the real folder is changed.
  ASSERT_TRUE(tighten_private_folder(temp.path() / "link"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "a link is not followed";
  ASSERT_TRUE(tighten_private_folder(folder));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing folder is not an error.
  EXPECT_TRUE(tighten_private_folder(temp.path() / "missing"));
}

// Everything the application writes in the data folder is private (files 0600, folders 0700)
// by its own modes, under a permissive mask: on a first start, when the index folder was left
// wider by something else, and when a later start opens the existing index and adds to it. The
// process's mask stays the user's, so what is made outside the data folder follows it.
TEST_F(SetupTest, WhatARunCreatesIsPrivateWhateverTheMask) {
  // Umask 022 would let new files be 0644 and new folders 0755 unless their own modes say
  // otherwise; the destructor restores the mask even when an ASSERT returns early.
  struct MaskRestorer {
    mode_t previous = ::umask(022);
    ~MaskRestorer() { ::umask(previous); }
  } mask;
  // Two scenarios: nothing exists yet, or an index folder already exists at 0755.
  for (bool index_folder_was_there : {false, true}) {
    SCOPED_TRACE(index_folder_was_there ? "index folder was 0755" : "first start");
    // Cleared each pass, so the second scenario does not inherit the first one's index.
    std::filesystem::remove_all(temp.path() / "share");
    std::filesystem::remove_all(temp.path() / "docs");
    if (index_folder_was_there) {
      std::filesystem::create_directories(index_dir());
      ASSERT_EQ(::chmod(index_dir().c_str(), 0755), 0);
    }
    const auto docs = temp.path() / "docs";
    std::filesystem::create_directories(docs);
    std::ofstream(docs / "lease.txt") << "the lease";
    // The first start creates the index, the second opens it and writes a new segment.
    for (const char* name : {"first.txt", "second.txt"}) {
      std::ofstream(docs / name) << "the deed " << name;
      auto app = shell::AppHandle::create("com.folioscan.app");
      ASSERT_TRUE(setup_app(app));
      // Registers the docs folder, so run_indexing has something to add to the index.
      ASSERT_TRUE(set_folders(*app.state<AppState>(), {docs.string()}));
      auto summary = run_indexing(app);
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_GE(summary->indexed, 1u) << name;
      app.shutdown();
    }

    size_t files = 0;
    std::vector<std::filesystem::path> all = {data()};
    // data() itself is in the list too, so the top folder's mode is checked along with everything
    // under it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data())) {
      all.push_back(entry.path());
    }
    for (const auto& path : all) {
      struct stat st {};
      // lstat, so a link shows as a link and fails the regular-file check instead of being judged
      // by its target.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
      } else {
        ++files;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
      }
    }
    // A floor that shows the walk really reached the index's files, not just the folders.
    EXPECT_GT(files, 5u) << "the registry, the locks, the meta files and the segments' files";
  }

  // The user's own folders and files, made by this process after the runs, keep the user's mask.
  const auto outside = temp.path() / "new matter";
  // Under mask 022, mode 0777 gives 0755 and 0666 gives 0644, which is what the checks below
  // expect.
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  const int fd = ::open((outside / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((outside / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SetupTest, AnUnusableIndexIsRebuiltAndTheFoldersKept) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // Builds our schema with the field at `position` removed; position 3 is has_quote and position 5
  // is body.
  auto without = [](size_t position) {
    return variant([position](auto& e) { e.erase(e.begin() + static_cast<long>(position)); });
  };
  const Case cases[] = {
      {"damaged meta.json", [&] { std::ofstream(index_dir() / "meta.json") << "{\"segments\":"; }},
      {"schema lacking has_quote", [&] { recreate_index_with(without(3)); }},
      {"schema lacking body", [&] { recreate_index_with(without(5)); }},
      {"file_name analysed differently",
       [&] {
         recreate_index_with(variant([](auto& e) {
           e[0].field_type = vantrel::FieldType::str(vantrel::string_options_preset());
         }));
       }},
  };
  for (const auto& c : cases) {
    // A good index exists and its lock is released before each case damages it.
    ASSERT_TRUE(start()) << c.name;
    // A registered folder, to show that a rebuild keeps the registry.
    std::ofstream(data() / "indexed-folders.json") << "[\"/cases/a\"]";
    c.damage();
    // The stray file's removal shows that the rebuild wiped the whole folder.
    std::ofstream(index_dir() / "stray-file") << "x";
    auto state = start();
    ASSERT_TRUE(state) << c.name;
    EXPECT_TRUE(needs_reindex(*state)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(index_dir() / "stray-file")) << c.name;
    EXPECT_TRUE(std::filesystem::exists(index_dir() / "meta.json")) << c.name;
    EXPECT_EQ(clone_registered_folders(*state).value(), std::vector<std::string>{"/cases/a"})
        << c.name;
    // A third start opens the rebuilt index as it is.
    auto reopened = start();
    EXPECT_FALSE(needs_reindex(*reopened)) << c.name << ": the rebuilt index is usable";
  }
}

}  // namespace
}  // namespace folioscan
