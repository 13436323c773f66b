// The indexing run reads files in a process of its own, files ahead of the one it indexes: a file
// that holds its reader in a step nothing interrupts is ended at its budget or at Cancel, a file
// that crashes every reader costs itself, a reader that dies after an answer costs no file, and
// one killed from outside costs none.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/folder_registry.h"
#include "src/index_model_test_support.h"
#include "src/indexing_run.h"
#include "tests/support/reader_processes.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::describe;
using test_support::IndexingTest;
using test_support::IndexModel;
using test_support::pump;
using test_support::put_file;
using test_support::summary_json;

class ReaderRunTest : public IndexingTest {
 protected:
  // A folder of a file before, a page that holds its reader for minutes, and a file after it.
  fs::path holding_folder() {
    const fs::path docs = temp.path() / "docs";
    put_file(docs / "a.txt", "alpha before");
    put_file(docs / "m-deep.html", testing::deep_stack_page(1'000'000, 250'000));
    put_file(docs / "z.txt", "zulu after");
    return docs;
  }

  // Starts add_folder, waits until the run's reader is deep in the holding page (it has spent
  // far more processor time than starting and the small files take), then does `act` to it, as
  // often as `readers` readers get busy in turn, and waits for the answer. The limits only guard
  // against a hang: a reader that is not ended holds the run for many minutes.
  template <class Act>
  Answer add_and_act_on_reader(const fs::path& docs, Act act, int readers = 1) {
    auto answer = start("add_folder", R"({"path":)" + vantrel::json_quote(docs.string()) + "}");
    std::optional<pid_t> reader;
    for (int i = 0; i < readers; ++i) {
      const std::optional<pid_t> before = reader;
      reader = testing::wait_for_busy_reader(::getpid(), 0.5, 2min, before.value_or(0));
      EXPECT_TRUE(reader) << "reader " << i + 1 << " did not get busy";
      if (!reader) break;
      act(*reader);
      if (before) {
        EXPECT_TRUE(testing::process_ended(*before));
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    pump();
    if (reader) {
      EXPECT_TRUE(testing::process_ended(*reader));
    }
    return answer->value_or(Answer{false, "<no answer within 2 minutes>"});
  }
};

// One reading process serves a run, from its first file read to its end; a run that reads no file
// starts none.
TEST_F(ReaderRunTest, ARunStartsOneReaderAndOnlyWhenItReadsAFile) {
  const fs::path docs = temp.path() / "docs";
  for (const char* name : {"a.txt", "b.md", "c.html"}) put_file(docs / name, "text");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  std::vector<std::vector<pid_t>> seen;
  auto look = [&](const fs::path&) { seen.push_back(testing::reader_processes_of(::getpid())); };
  auto first = detail::run_indexing(app, &split_text_chunks, look);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->indexed, 3u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].empty());  // not started before the first file is read
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[2], seen[1]);
  EXPECT_TRUE(testing::reader_processes_of(::getpid()).empty());

  seen.clear();
  auto again = detail::run_indexing(app, &split_text_chunks, look);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->unchanged, 3u);
  EXPECT_EQ(seen, std::vector<std::vector<pid_t>>(3));
}

TEST_F(ReaderRunTest, AFileThatHoldsItsReaderPastTheBudgetIsFailedAndTheNextIsRead) {
  const fs::path docs = holding_folder();
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = fs::canonical(docs).string();
  ::testing::internal::CaptureStderr();
  auto ran = detail::run_indexing(app, &split_text_chunks, {}, 1s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(index_summary_json(*ran), summary_json(2, 0, 1, 0, false, 3, {root}));
  EXPECT_NE(err.find("[folioscan] skipped unreadable file " + root +
                     "/m-deep.html (reading took longer than 1 second)\n"),
            std::string::npos)
      << err;
  auto model = index_model();
  EXPECT_EQ(model[root + "/z.txt"].bodies, std::vector<std::string>{"zulu after"})
      << describe(model);
  EXPECT_TRUE(model[root + "/m-deep.html"].bodies.empty());
  EXPECT_TRUE(testing::reader_processes_of(::getpid()).empty());
}

// Cancel kills the reader at once: the run ends cancelled, the page keeps no document and is
// read again by the next run.
TEST_F(ReaderRunTest, CancelEndsTheReaderOfAFileThatHoldsIt) {
  const fs::path docs = holding_folder();
  const std::string root = fs::canonical(docs).string();
  Answer added = add_and_act_on_reader(docs, [&](pid_t) { EXPECT_TRUE(run("cancel_work").ok); });
  ASSERT_TRUE(added.ok) << added.payload;
  EXPECT_EQ(added.payload, summary_json(1, 0, 0, 0, true, 3, {root}));
  auto model = index_model();
  EXPECT_EQ(model.count(root + "/m-deep.html"), 0u) << describe(model);
  EXPECT_EQ(model.count(root + "/z.txt"), 0u) << describe(model);
}

// The reader has the next file to read while the run indexes the one before it. Cancel then ends
// the reader; the file read ahead is not recorded and keeps the documents it had.
TEST_F(ReaderRunTest, TheNextFileIsReadWhileTheOneBeforeIsIndexed) {
  const fs::path docs = temp.path() / "docs";
  put_file(docs / "a.txt", "alpha before");
  put_file(docs / "m-deep.html", "<p>the old page</p>");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  ASSERT_TRUE(detail::run_indexing(app, &split_text_chunks));
  const std::string root = fs::canonical(docs).string();
  const IndexModel before = index_model();

  put_file(docs / "a.txt", "alpha changed");
  put_file(docs / "m-deep.html", testing::deep_stack_page(1'000'000, 250'000));
  std::optional<pid_t> busy;
  auto adder = [&](PieceContext& context, std::string_view text) {
    if (context.path.filename() == "a.txt") {
      // Only a reader that was handed the page before this text is indexed gets busy now.
      busy = testing::wait_for_busy_reader(::getpid(), 0.5, 2min);
      state->index_generation->fetch_add(1);  // Cancel
    }
    return split_text_chunks(context, text);
  };
  auto ran = detail::run_indexing(app, adder);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(busy) << "the page was not read while a.txt was indexed";
  EXPECT_TRUE(testing::process_ended(*busy));
  EXPECT_TRUE(ran->cancelled);
  EXPECT_EQ(ran->indexed, 1u);
  auto model = index_model();
  EXPECT_EQ(model[root + "/m-deep.html"].bodies, before.at(root + "/m-deep.html").bodies)
      << describe(model);
  EXPECT_EQ(model[root + "/m-deep.html"].stamp, before.at(root + "/m-deep.html").stamp);
}

// A reader killed by someone else (the system's out-of-memory killer, a user) costs no file: the
// file it read keeps its documents and stamp and is read at the next run, and this run goes on
// with a new reader.
TEST_F(ReaderRunTest, AReaderKilledFromOutsideCostsNoFile) {
  const fs::path docs = holding_folder();
  put_file(docs / "m-deep.html", "<p>the old page</p>");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  ASSERT_TRUE(detail::run_indexing(app, &split_text_chunks));
  const std::string root = fs::canonical(docs).string();
  const IndexModel before = index_model();

  put_file(docs / "m-deep.html", testing::deep_stack_page(1'000'000, 250'000));
  put_file(docs / "z.txt", "zulu changed");
  ::testing::internal::CaptureStderr();
  Answer added = add_and_act_on_reader(docs, [](pid_t reader) { ::kill(reader, SIGKILL); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.ok) << added.payload;
  EXPECT_EQ(added.payload, summary_json(1, 0, 0, 1, false, 3, {root}));
  EXPECT_NE(err.find("[folioscan] the reader was killed from outside while it read " + root +
                     "/m-deep.html; the file will be read again at the next run\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("skipped unreadable file"), std::string::npos) << err;
  auto model = index_model();
  EXPECT_EQ(model[root + "/z.txt"].bodies, std::vector<std::string>{"zulu changed"})
      << describe(model);
  EXPECT_EQ(model[root + "/m-deep.html"].bodies, before.at(root + "/m-deep.html").bodies);
  EXPECT_EQ(model[root + "/m-deep.html"].stamp, before.at(root + "/m-deep.html").stamp);

  // Read again by the next run: with no time to read it, it is the one file that fails.
  auto next = detail::run_indexing(app, &split_text_chunks, {}, 0ms);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(index_summary_json(*next), summary_json(0, 0, 1, 2, false, 3, {root}));
}

// A file that crashes its reader, and the new reader that reads it once more, costs itself: it is
// recorded as unreadable, with how the second reader ended, and not read again until it changes;
// the files after it are read.
TEST_F(ReaderRunTest, AFileThatCrashesEveryReaderCostsItself) {
  testing::let_readers_crash_plainly();
  const fs::path docs = holding_folder();
  const std::string root = fs::canonical(docs).string();
  ::testing::internal::CaptureStderr();
  Answer added = add_and_act_on_reader(
      docs, [](pid_t reader) { ::kill(reader, SIGSEGV); }, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(added.ok) << added.payload;
  EXPECT_EQ(added.payload, summary_json(2, 0, 1, 0, false, 3, {root}));
  EXPECT_NE(err.find("[folioscan] skipped unreadable file " + root +
                     "/m-deep.html (the reader stopped on signal 11)\n"),
            std::string::npos)
      << err;
  auto model = index_model();
  EXPECT_EQ(model[root + "/z.txt"].bodies, std::vector<std::string>{"zulu after"})
      << describe(model);
  EXPECT_TRUE(model[root + "/m-deep.html"].bodies.empty());
  EXPECT_FALSE(model[root + "/m-deep.html"].stamp.empty());

  Answer again = run("reindex_folders");
  EXPECT_EQ(again.payload, summary_json(0, 0, 0, 3, false, 3, {root}));
}

// A reader that dies after it has sent a file's whole answer (as a heap that file corrupted fails
// at the next free) costs no file: the file whose answer was due, which it had begun, is read by a
// new reader, and so are the files after it.
TEST_F(ReaderRunTest, AReaderThatDiesAfterAnAnswerCostsNoFile) {
  testing::let_readers_crash_plainly();
  const fs::path docs = temp.path() / "docs";
  put_file(docs / "a.txt", "alpha first");
  // Far larger than the channel holds: its answer cannot be whole before the run takes it.
  std::string large;
  while (large.size() < (8u << 20)) large += "bravo large text ";
  put_file(docs / "b.txt", large);
  put_file(docs / "c.txt", "charlie last");
  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = fs::canonical(docs).string();
  std::vector<pid_t> readers;
  auto adder = [&](PieceContext& context, std::string_view text) {
    const auto running = testing::reader_processes_of(::getpid());
    if (running.size() == 1) readers.push_back(running[0]);
    // a.txt's answer is taken whole: the reader dies with b.txt's answer due.
    if (context.path.filename() == "a.txt" && !readers.empty()) ::kill(readers[0], SIGSEGV);
    return split_text_chunks(context, text);
  };
  ::testing::internal::CaptureStderr();
  auto ran = detail::run_indexing(app, adder);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(index_summary_json(*ran), summary_json(3, 0, 0, 0, false, 3, {root}));
  EXPECT_EQ(err.find("skipped unreadable file"), std::string::npos) << err;
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_NE(readers[1], readers[0]);
  auto model = index_model();
  EXPECT_EQ(model[root + "/c.txt"].bodies, std::vector<std::string>{"charlie last"})
      << describe(model);
  EXPECT_FALSE(model[root + "/b.txt"].bodies.empty());
}

}  // namespace
}  // namespace folioscan
