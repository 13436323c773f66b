#include "src/indexing_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/thread.h"
#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "src/folder_registry.h"
#include "src/index_model_test_support.h"
#include "src/indexing_launcher.h"
#include "src/setup.h"
#include "tests/support/fault_directory.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::describe;
using test_support::IndexingTest;
using test_support::IndexModel;
using test_support::put_file;
using test_support::summary_json;

// Sets a file's modification time (seconds, nanoseconds).
void set_mtime(const fs::path& path, time_t secs, long nanos) {
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Pumps the main loop until `done` holds, for up to a minute: runs are slower than quick commands.
template <class Pred>
bool wait_until(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

fs::path fixture(const std::string& name) {
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "extract" / name;
}

std::string canonical_text(const fs::path& path) { return fs::canonical(path).string(); }

// The segments of the last commit: their document counts in "meta.json" order.
std::vector<uint32_t> segment_sizes(const vantrel::Index& index) {
  std::vector<uint32_t> sizes;
  const auto metas = vantrel::load_index_meta(index).value();
  for (const auto& meta : metas) sizes.push_back(meta.max_doc());
  return sizes;
}
std::set<std::string> segment_ids(const vantrel::Index& index) {
  std::set<std::string> ids;
  const auto metas = vantrel::load_index_meta(index).value();
  for (const auto& meta : metas) {
    ids.insert(meta.id().uuid_string());
  }
  return ids;
}

TEST_F(IndexingTest, ReconcilesTheIndexWithTheDiskStepByStep) {
  const fs::path docs = temp.path() / "docs";
  put_file(docs / "a.md", "# Alpha notes\n");
  put_file(docs / "b.txt", "bravo \"quoted\" text");
  put_file(docs / "c.htm", "<p>charlie</p>");
  put_file(docs / "d.html", "<html><body>delta</body></html>");
  put_file(docs / "empty.txt", "");
  put_file(docs / "blank.txt", "  \n\t \n");
  put_file(docs / "notes", "no extension");
  put_file(docs / "image.png", "not a document");
  put_file(docs / "sub" / "f.txt", "foxtrot");
  fs::copy_file(fixture("letter-password.pdf"), docs / "letter-password.pdf");
  const std::string root = canonical_text(docs);

  ::testing::internal::CaptureStderr();
  Answer added = add(docs);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.ok) << added.payload;
  EXPECT_EQ(added.payload, summary_json(5, 0, 3, 0, false, 8, {root}));
  EXPECT_NE(err.find("[folioscan] skipped unreadable file " + root + "/letter-password.pdf\n"),
            std::string::npos)
      << err;
  expect_index_matches_disk();
  EXPECT_EQ(index_model()[root + "/b.txt"].roots, std::vector<std::string>{root});

  // Nothing changed: every file unchanged, no segment written.
  const auto before = segment_ids(*index());
  Answer again = run("reindex_folders");
  EXPECT_EQ(again.payload, summary_json(0, 0, 0, 8, false, 8, {root}));
  EXPECT_EQ(segment_ids(*index()), before);

  // Modify, touch, delete, rename; a folder renamed to a hidden name leaves the walk.
  put_file(docs / "b.txt", "bravo rewritten");
  set_mtime(docs / "a.md", 1'000'000'000, 0);
  fs::remove(docs / "c.htm");
  fs::rename(docs / "d.html", docs / "e.html");
  fs::rename(docs / "sub", docs / ".x");
  Answer changed = run("reindex_folders");
  EXPECT_EQ(changed.payload, summary_json(3, 3, 0, 3, false, 6, {root}));
  expect_index_matches_disk();
  EXPECT_EQ(index_model()[root + "/a.md"].stamp.substr(0, 13), "1000000000:0:");

  // A nested folder: its files are handled once, under it, with both roots.
  put_file(docs / "inner" / "g.txt", "golf");
  Answer nested = add(docs / "inner");
  const std::string inner = root + "/inner";
  EXPECT_EQ(nested.payload, summary_json(1, 0, 0, 6, false, 7, {root, inner}));
  expect_index_matches_disk();
  EXPECT_EQ(index_model()[inner + "/g.txt"].roots, (std::vector<std::string>{root, inner}));

  // A link to a registered folder and a duplicate: saved once, as the canonical text.
  fs::create_directory_symlink(docs, temp.path() / "link");
  EXPECT_EQ(add(temp.path() / "link").payload, summary_json(0, 0, 0, 7, false, 7, {root, inner}));
  EXPECT_EQ(add(docs).payload, summary_json(0, 0, 0, 7, false, 7, {root, inner}));
  EXPECT_EQ(registered(), (std::vector<std::string>{root, inner}));
  std::ifstream registry(state->registry_path);
  std::string saved((std::istreambuf_iterator<char>(registry)), {});
  EXPECT_EQ(saved, registry_json({root, inner}));

  // A registered folder deleted from disk keeps its text and its documents.
  const fs::path other = temp.path() / "other";
  put_file(other / "h.txt", "hotel");
  const std::string other_root = canonical_text(other);
  EXPECT_EQ(add(other).payload, summary_json(1, 0, 0, 7, false, 8, {root, inner, other_root}));
  IndexModel kept;
  kept[other_root + "/h.txt"] = index_model()[other_root + "/h.txt"];
  fs::remove_all(other);
  EXPECT_EQ(run("reindex_folders").payload,
            summary_json(0, 0, 0, 7, false, 7, {root, inner, other_root}));
  expect_index_matches_disk(kept);

  // Removal by a trailing slash resolves to the folder; an unregistered path reconciles only.
  EXPECT_EQ(remove(inner + "/").payload, summary_json(1, 0, 0, 6, false, 7, {root, other_root}));
  expect_index_matches_disk(kept);
  EXPECT_EQ(remove((temp.path() / "never").string()).payload,
            summary_json(0, 0, 0, 7, false, 7, {root, other_root}));
  // A missing folder goes only by its exact text; then its documents go too.
  EXPECT_EQ(remove(other_root + "/").payload,
            summary_json(0, 0, 0, 7, false, 7, {root, other_root}));
  EXPECT_EQ(remove(other_root).payload, summary_json(0, 1, 0, 7, false, 7, {root}));
  expect_index_matches_disk();

  // No folders: nothing counted, everything deleted, an empty list saved.
  EXPECT_EQ(remove(root).payload, summary_json(0, 7, 0, 0, false, 0, {}));
  EXPECT_EQ(describe(index_model()), "");
  EXPECT_TRUE(registered().empty());
}

// Seeded random file operations under two registered folders (one inside the other), each
// round followed by a run whose result must equal the model of the disk.
TEST_F(IndexingTest, RandomFileOperationsKeepTheIndexEqualToTheDisk) {
  const fs::path docs = temp.path() / "docs";
  const std::vector<fs::path> dirs = {docs, docs / "inner", docs / "inner" / "deep", docs / ".hid"};
  for (const auto& dir : dirs) fs::create_directories(dir);
  ASSERT_TRUE(set_folders(*state, {docs.string(), (docs / "inner").string()}));
  const char* names[] = {"a.txt", "b.md", "c.html", "d.TXT", "e.pdf", "f.log", ".g.txt", "h.txt"};
  const char* texts[] = {"alpha", "bravo \"two\"", "<p>charlie</p>", "", "   ", "delta echo"};
  std::mt19937 random(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto any_file = [&] { return dirs[pick(dirs.size())] / names[pick(std::size(names))]; };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int step = 0; step < 8; ++step) {
      const fs::path file = any_file();
      std::error_code ec;
      switch (pick(5)) {
        case 0:  // create or rewrite
          put_file(file, texts[pick(std::size(texts))]);
          break;
        case 1:  // delete
          fs::remove(file, ec);
          break;
        case 2:  // rename
          fs::rename(file, any_file(), ec);
          break;
        case 3:  // touch
          if (fs::exists(file)) set_mtime(file, 1'600'000'000 + pick(1000), pick(1'000'000'000));
          break;
        case 4:  // replace by a link
          fs::remove(file, ec);
          fs::create_symlink(docs / "a.txt", file, ec);
          break;
      }
    }
    Answer answer = run("reindex_folders");
    ASSERT_TRUE(answer.ok) << answer.payload;
    expect_index_matches_disk();
  }
}

TEST_F(IndexingTest, EventsComeInOrderAndProgressAtItsCadence) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 60; ++i) put_file(docs / ("f" + std::to_string(i) + ".txt"), "text");
  Answer added = add(docs);
  ASSERT_TRUE(added.ok) << added.payload;
  auto events = take_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "work-started true");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(events[i].rfind("index-progress {", 0), 0u) << events[i];
  EXPECT_NE(events[1].find(R"({"indexed":25,"skipped":0,"unchanged":0,"total":60,)"),
            std::string::npos);
  EXPECT_NE(events[2].find(R"({"indexed":50,)"), std::string::npos);
  EXPECT_NE(events[3].find(R"({"indexed":60,)"), std::string::npos);
  EXPECT_EQ(events[4], "index-complete " + added.payload);

  // A failed run (the writer lock is taken) answers its error and sends no "index-complete".
  auto writer = vantrel::create_index_writer(*index(), 1, vantrel::kIndexWriterMemoryBudget);
  ASSERT_TRUE(writer);
  **state->needs_reindex.lock() = true;
  Answer failed = run("reindex_folders");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.payload.find("LockBusy"), std::string::npos) << failed.payload;
  EXPECT_EQ(take_events(), std::vector<std::string>{"work-started true"});
  EXPECT_TRUE(**state->needs_reindex.lock()) << "a failed run leaves the flag";
}

TEST_F(IndexingTest, CancelWhileWaitingForTheEngineEndsWithNothingDone) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 5; ++i) put_file(docs / ("f" + std::to_string(i) + ".txt"), "text");
  ASSERT_TRUE(set_folders(*state, {docs.string() + "/"}));
  **state->needs_reindex.lock() = true;

  auto answer = std::make_shared<std::optional<Answer>>();
  {
    auto engine = state->engine.lock();  // a search or another run holds it
    shell::Resolver resolver([answer](bool ok, std::string payload) {
      *answer = Answer{ok, std::move(payload)};
    });
    shell::deliver_invoke(&dispatch_command,
                          shell::InvokeCall{"reindex_folders", {}, app, resolver});
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(events_mutex);
      return !events.empty();
    }));
    EXPECT_TRUE(call("cancel_work").ok);
    EXPECT_FALSE(answer->has_value());
  }
  ASSERT_TRUE(wait_until([&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->payload, summary_json(0, 0, 0, 0, true, 5, {canonical_text(docs)}));
  EXPECT_EQ(registered(), std::vector<std::string>{canonical_text(docs)});
  EXPECT_FALSE(**state->needs_reindex.lock());
  EXPECT_EQ(describe(index_model()), "");
}

TEST_F(IndexingTest, TwoRunsAtOnceBothAnswerAndTheSecondFindsEverythingUnchanged) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 10; ++i) put_file(docs / ("f" + std::to_string(i) + ".md"), "text");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  std::vector<std::shared_ptr<std::optional<Answer>>> answers;
  for (int i = 0; i < 2; ++i) {
    auto answer = std::make_shared<std::optional<Answer>>();
    answers.push_back(answer);
    shell::Resolver resolver([answer](bool ok, std::string payload) {
      *answer = Answer{ok, std::move(payload)};
    });
    shell::deliver_invoke(&dispatch_command,
                          shell::InvokeCall{"reindex_folders", {}, app, resolver});
  }
  ASSERT_TRUE(wait_until([&] { return answers[0]->has_value() && answers[1]->has_value(); }));
  std::multiset<std::string> payloads{(*answers[0])->payload, (*answers[1])->payload};
  const std::string root = canonical_text(docs);
  EXPECT_EQ(payloads, (std::multiset<std::string>{summary_json(10, 0, 0, 0, false, 10, {root}),
                                                  summary_json(0, 0, 0, 10, false, 10, {root})}));
}

TEST_F(IndexingTest, NamesThatAreNotUtf8AndFilesReplacedByLinks) {
  const fs::path docs = temp.path() / "docs";
  const fs::path odd = docs / "caf\xFF.txt";
  put_file(odd, "odd name");
  put_file(docs / "plain.txt", "plain");
  put_file(docs / "target.md", "target");
  const std::string root = canonical_text(docs);
  EXPECT_EQ(add(docs).payload, summary_json(3, 0, 0, 0, false, 3, {root}));
  expect_index_matches_disk();
  EXPECT_EQ(index_model().count(root + "/caf\xEF\xBF\xBD.txt"), 1u);
  // The text of the odd name names no file, yet its documents stay and it stays unchanged.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run("reindex_folders").payload, summary_json(0, 0, 0, 3, false, 3, {root}));
  }
  expect_index_matches_disk();

  // A file replaced by a link is never walked again: its documents go.
  fs::remove(docs / "plain.txt");
  fs::create_symlink(docs / "target.md", docs / "plain.txt");
  EXPECT_EQ(run("reindex_folders").payload, summary_json(0, 1, 0, 2, false, 2, {root}));
  expect_index_matches_disk();
}

TEST_F(IndexingTest, FilesAboveTheReadLimitGetOnlyTheirStamp) {
  const fs::path docs = temp.path() / "docs";
  fs::create_directories(docs);
  const fs::path big = docs / "big.txt";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, kLargestFileRead + 1);  // sparse
  ::chmod(big.c_str(), 0);                     // never opened
  put_file(docs / "small.txt", "small");
  ::testing::internal::CaptureStderr();
  Answer added = add(docs);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string root = canonical_text(docs);
  EXPECT_EQ(added.payload, summary_json(1, 0, 1, 0, false, 2, {root}));
  IndexModel model = index_model();
  EXPECT_EQ(model[root + "/big.txt"].documents, 1u);
  EXPECT_TRUE(model[root + "/big.txt"].bodies.empty());
  EXPECT_FALSE(model[root + "/big.txt"].stamp.empty());
  EXPECT_EQ(run("reindex_folders").payload, summary_json(0, 0, 0, 2, false, 2, {root}));
}

// A file whose pieces failed part-way keeps none of them: committed under its valid stamp they
// would make later runs count the half-indexed file unchanged.
TEST_F(IndexingTest, AFileWhosePiecesFailedIsReadAgainByTheNextRun) {
  const fs::path docs = temp.path() / "docs";
  put_file(docs / "a.txt", "alpha");
  put_file(docs / "c.txt", "charlie");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = canonical_text(docs);
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    put_file(docs / "b.txt", throws ? "bravo two" : "bravo");
    auto adder = [throws](PieceContext& context,
                          std::string_view text) -> tl::expected<uint64_t, std::string> {
      if (context.path.filename() != "b.txt") return split_text_chunks(context, text);
      EXPECT_TRUE(add_text_document(context, "partial"));
      if (throws) throw std::bad_alloc();
      return tl::unexpected(std::string("the writer stopped"));
    };
    auto failed = detail::run_indexing(app, adder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), throws ? "Could not index " + root + "/b.txt. Indexing stopped."
                                     : "the writer stopped");
    IndexModel model = index_model();
    EXPECT_EQ(model.count(root + "/b.txt"), 0u) << describe(model);
    EXPECT_EQ(model.count(root + "/a.txt"), 1u) << "work before the failure is committed";

    auto clean = run_indexing(app);
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_EQ(clean->indexed, throws ? 1u : 2u);
    expect_index_matches_disk();
  }
}

TEST(IndexingLauncher, RunsOnItsNamedThreadAndAnswersAThrowWithTheFixedText) {
  auto app = shell::AppHandle::create("com.folioscan.test");
  std::string thread_name;
  auto ok = launch_indexing_worker(app, [&](const shell::AppHandle&) -> IndexingOutcome {
    thread_name = vantrel::current_thread_name();
    return IndexSummary{1, 2, 3, 4, false, 10, {"/a"}};
  });
  EXPECT_EQ(thread_name, "folioscan-index");
  EXPECT_EQ(ok, (IndexingOutcome(IndexSummary{1, 2, 3, 4, false, 10, {"/a"}})));
  auto error = launch_indexing_worker(app, [](const shell::AppHandle&) -> IndexingOutcome {
    return tl::unexpected(std::string("boom"));
  });
  EXPECT_EQ(error.error(), "boom");
  for (bool panic : {true, false}) {
    auto thrown = launch_indexing_worker(app, [panic](const shell::AppHandle&) -> IndexingOutcome {
      if (panic) vantrel::panic("broken invariant");
      throw std::runtime_error("failed");
    });
    EXPECT_EQ(thrown.error(), kIndexingPanicText);
  }
  app.shutdown();
}

// The answer to a run that stopped as a broken invariant says "Re-index to continue": the
// locks it held must be usable afterwards, and the index must hold its last commit.
TEST_F(IndexingTest, ARunThatPanickedAfterACommitLeavesTheIndexUsable) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 40; ++i) {
    put_file(docs / ("f" + std::to_string(i) + ".txt"), "lease " + std::to_string(i));
  }
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = canonical_text(docs);
  std::size_t walked = 0;
  auto panicking = [&](const shell::AppHandle& handle) -> IndexingOutcome {
    return detail::run_indexing(handle, &split_text_chunks, [&](const fs::path&) {
      // The walk runs the files read ahead and the one awaited before the handling: 20 files
      // are handled here, and the first commit was at 16.
      if (++walked == 20 + kFilesReadAhead + 1) vantrel::panic("broken invariant");
    });
  };
  EXPECT_EQ(launch_indexing_worker(app, panicking),
            IndexingOutcome(tl::unexpected(std::string(kIndexingPanicText))));

  auto hits = [&] {
    Answer found = run("search_documents", R"({"query":"lease","limit":100,"folders":[)" +
                                               vantrel::json_quote(root) + "]}");
    EXPECT_TRUE(found.ok) << found.payload;
    size_t count = 0;
    for (size_t at = 0; (at = found.payload.find("\"file_path\":", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(hits(), 16u) << "the committed files";
  EXPECT_EQ(run("reindex_folders").payload, summary_json(24, 0, 0, 16, false, 40, {root}));
  EXPECT_EQ(hits(), 40u);
  expect_index_matches_disk();
}

// Runs over an index whose directory counts and fails calls.
class FaultIndexingTest : public IndexingTest {
 protected:
  // The index lives on the memory file system when there is one: these runs check which calls
  // fail, not how long the disk takes to sync.
  void SetUp() override {
    IndexingTest::SetUp();
    fs::create_directories(index_folder());
    ASSERT_TRUE(vantrel::create_index_in_dir(index_folder(), build_index_schema().schema));
    reopen_over_faults();
  }
  fs::path index_folder() const { return scratch / "vantrel-index"; }
  void reopen_over_faults() {
    install_index(nullptr, fields());  // the old handle goes before its folder is reopened
    auto mmap = vantrel::MmapDirectory::open(index_folder());
    ASSERT_TRUE(mmap);
    auto fault = std::make_unique<testing::FaultDirectory>(
        std::make_unique<vantrel::MmapDirectory>(std::move(*mmap)));
    faults = fault.get();
    auto opened = vantrel::testing::open_index_over(std::move(fault));
    ASSERT_TRUE(opened) << opened.error().display();
    install_index(std::make_shared<vantrel::Index>(std::move(*opened)),
                  build_index_schema().fields);
  }
  size_t meta_writes() {
    size_t n = 0;
    for (const auto& path : faults->atomic_writes()) n += path == "meta.json";
    return n;
  }
  vantrel::testing::ScratchDir scratch;
  testing::FaultDirectory* faults = nullptr;
};

TEST_F(FaultIndexingTest, CommitsAfterSixteenFilesFourMebibytesAndSixteenDeletes) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 40; ++i) put_file(docs / ("f" + std::to_string(i) + ".txt"), "text");
  ASSERT_TRUE(add(docs).ok);
  EXPECT_EQ(meta_writes(), 3u);  // at 16, 32 and the end
  EXPECT_EQ(segment_sizes(*index()), (std::vector<uint32_t>{16, 16, 8}));

  // Unchanged files add nothing.
  const auto before = segment_ids(*index());
  ASSERT_TRUE(run("reindex_folders").ok);
  EXPECT_EQ(segment_ids(*index()), before);

  // 40 removals: commits after the 16th and 32nd delete and after the pass.
  fs::remove_all(docs);
  fs::create_directories(docs);
  const size_t writes = meta_writes();
  EXPECT_EQ(run("reindex_folders").payload,
            summary_json(0, 40, 0, 0, false, 0, {canonical_text(docs)}));
  EXPECT_GE(meta_writes() - writes, 3u);
  EXPECT_EQ(describe(index_model()), "");
}

TEST_F(FaultIndexingTest, FourMebibytesOfTextMakeACommit) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 5; ++i) {
    put_file(docs / ("f" + std::to_string(i) + ".txt"), std::string(1'048'576, 'a' + i));
  }
  ASSERT_TRUE(add(docs).ok);
  EXPECT_EQ(segment_sizes(*index()), (std::vector<uint32_t>{4, 1}));
}

TEST_F(FaultIndexingTest, ACancelAfterACommitKeepsWhatWasDone) {
  const fs::path docs = temp.path() / "docs";
  for (int i = 0; i < 40; ++i) put_file(docs / ("f" + std::to_string(i) + ".txt"), "text");
  auto generation = state->index_generation;
  faults->set_call_hook([generation](uint64_t, const testing::FaultDirectory::LoggedCall& call) {
    if (call.kind == testing::FaultDirectory::LoggedCall::Kind::AtomicWrite &&
        call.path == "meta.json") {
      generation->fetch_add(1);  // cancel_work as the first commit saves
    }
  });
  const std::string root = canonical_text(docs);
  EXPECT_EQ(add(docs).payload, summary_json(16, 0, 0, 0, true, 40, {root}));
  faults->set_call_hook({});
  EXPECT_EQ(run("reindex_folders").payload, summary_json(24, 0, 0, 16, false, 40, {root}));
  expect_index_matches_disk();
}

// Every write, sync and rename of a small run failed in turn: the run answers a summary or an
// error text, a summary only when everything is durable; the index reopens, and a clean run then
// ends as an undisturbed one.
TEST_F(FaultIndexingTest, EveryFailedCallGivesASummaryOrAnErrorNeverALostCommit) {
  const fs::path docs = temp.path() / "docs";
  put_file(docs / "a.txt", "alpha");
  put_file(docs / "b.md", "bravo");
  put_file(docs / "old.txt", "old");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  ASSERT_TRUE(run("reindex_folders").ok);
  put_file(docs / "c.txt", "charlie");
  fs::remove(docs / "old.txt");
  const std::string root = canonical_text(docs);
  const std::string undisturbed = summary_json(1, 1, 0, 2, false, 3, {root});

  // The calls of one undisturbed run, to know how far to count.
  const fs::path pristine = scratch / "pristine";
  fs::copy(index_folder(), pristine);
  using Op = testing::FaultDirectory::Op;
  using Kind = testing::FaultDirectory::LoggedCall::Kind;
  faults->clear_log();
  const uint64_t syncs0 = faults->count(Op::Sync);
  const uint64_t renames0 = faults->count(Op::Rename);
  ASSERT_EQ(run("reindex_folders").payload, undisturbed);
  // Every sync and rename fails in turn; of the writes, the first of each file (the later writes
  // into the same file end the same way).
  std::vector<std::pair<Op, uint64_t>> faults_to_try;
  std::vector<std::string> written;
  for (const auto& logged : faults->log()) {
    if (logged.kind == Kind::Write) written.push_back(logged.path);
  }
  for (size_t i = 0; i < written.size(); ++i) {
    if (i == 0 || written[i - 1] != written[i]) faults_to_try.emplace_back(Op::Write, i + 1);
  }
  for (uint64_t k = 1; k <= faults->count(Op::Sync) - syncs0; ++k) {
    faults_to_try.emplace_back(Op::Sync, k);
  }
  for (uint64_t k = 1; k <= faults->count(Op::Rename) - renames0; ++k) {
    faults_to_try.emplace_back(Op::Rename, k);
  }
  for (const auto& [op, k] : faults_to_try) {
    {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(k));
      install_index(nullptr, fields());
      fs::remove_all(index_folder());
      fs::copy(pristine, index_folder());
      reopen_over_faults();
      faults->fail_nth(op, k);
      Answer answer = run("reindex_folders");
      faults->clear_faults();
      if (answer.ok) {
        EXPECT_EQ(answer.payload, undisturbed);
        // A summary means durable: a fresh handle reads the same.
        auto reopened = vantrel::open_index_in_dir(index_folder());
        ASSERT_TRUE(reopened);
        EXPECT_EQ(describe(test_support::read_index_model(*reopened, fields())),
                  describe(test_support::disk_model(registered())));
      } else {
        EXPECT_NE(answer.payload, "") << "an error has a text";
      }
      reopen_over_faults();
      Answer clean = run("reindex_folders");
      ASSERT_TRUE(clean.ok) << clean.payload;
      expect_index_matches_disk();
    }
  }
}

}  // namespace
}  // namespace folioscan
