#include "src/folder_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/folder_registry.h"
#include "src/index_model_test_support.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::IndexingTest;
using test_support::summary_json;

TEST_F(IndexingTest, AddFolderRefusesWhatIsNoFolderWithoutChangingAnything) {
  const fs::path file = temp.path() / "file.txt";
  std::ofstream(file) << "a file";
  fs::create_directories(temp.path() / "dir");
  const std::string with_nul = (temp.path() / "dir").string() + std::string(1, '\0') + "x";
  struct Case {
    std::string path_json;  // the argument as the page sends it
    std::string answer;
  };
  const Case cases[] = {
      {vantrel::json_quote(file.string()), "Folder not found: " + file.string()},
      {R"("")", "Folder not found: "},
      {vantrel::json_quote((temp.path() / "missing").string()),
       "Folder not found: " + (temp.path() / "missing").string()},
      // The text before the NUL names a folder, the whole text names nothing.
      {vantrel::json_quote(with_nul), "Folder not found: " + with_nul},
  };
  for (const auto& c : cases) {
    Answer answer = run("add_folder", R"({"path":)" + c.path_json + "}");
    EXPECT_FALSE(answer.ok) << c.path_json;
    EXPECT_EQ(answer.payload, c.answer);
  }
  EXPECT_TRUE(take_events().empty()) << "no run started";
  EXPECT_FALSE(fs::exists(state->registry_path));
  EXPECT_TRUE(registered().empty());
}

TEST_F(IndexingTest, FolderCommandsAnswerArgumentAndLockErrors) {
  EXPECT_EQ(run("add_folder").payload,
            "invalid args `path` for command `add_folder`: command add_folder missing required "
            "key path");
  EXPECT_EQ(run("remove_folder", R"({"path":1})").payload,
            "invalid args `path` for command `remove_folder`: invalid type: integer `1`, expected "
            "a string");
  try {
    auto guard = state->folders.lock();
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"add_folder", "remove_folder", "reindex_folders"}) {
    Answer answer = run(name, R"({"path":)" + vantrel::json_quote(temp.path().string()) + "}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "poisoned lock: another task failed inside") << name;
  }
  EXPECT_FALSE(fs::exists(state->registry_path));
}

TEST_F(IndexingTest, RemoveFolderMatchesATextWithANulByEqualTextOnly) {
  const std::string odd = temp.path().string() + std::string(1, '\0') + "x";
  ASSERT_TRUE(set_folders(*state, {temp.path().string(), odd}));
  // Only the equal text goes, never the folder the text before the NUL names.
  Answer answer = run("remove_folder", R"({"path":)" + vantrel::json_quote(odd) + "}");
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(registered(), (std::vector<std::string>{fs::canonical(temp.path()).string()}));
}

// A burst of commands reaching a busy pool, all waiting for the engine: a command that waited
// on a pool thread for its own job would leave no thread to run any job.
TEST_F(IndexingTest, ABurstOfCommandsWaitingForTheEngineIsAnsweredInFull) {
  const fs::path docs = temp.path() / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 3; ++i) {
    std::ofstream(docs / ("lease" + std::to_string(i) + ".txt")) << "the lease of unit " << i;
  }
  ASSERT_TRUE(add(docs).ok);
  const std::string root = fs::canonical(docs).string();
  const std::string search = R"({"query":"lease","folders":[)" + vantrel::json_quote(root) + "]}";

  // Every pool thread busy until the burst is queued, so that the commands start in the order
  // they came, not interleaved with their jobs.
  constexpr int kPoolThreads = 64;
  struct Busy {
    std::mutex mutex;
    std::condition_variable cv;
    int threads = 0;
    bool release = false;
  };
  auto busy = std::make_shared<Busy>();  // the pool's threads may touch it after the test
  for (int i = 0; i < kPoolThreads; ++i) {
    ASSERT_TRUE(app.spawn([busy] {
      std::unique_lock lock(busy->mutex);
      ++busy->threads;
      busy->cv.notify_all();
      busy->cv.wait(lock, [&] { return busy->release; });
    }));
  }
  {
    std::unique_lock lock(busy->mutex);
    ASSERT_TRUE(busy->cv.wait_for(lock, std::chrono::minutes(4),
                                  [&] { return busy->threads == kPoolThreads; }));
  }

  constexpr int kSearches = 150;
  std::vector<std::shared_ptr<std::optional<Answer>>> searches;
  std::shared_ptr<std::optional<Answer>> reindex;
  {
    auto engine = state->engine.lock();
    for (int i = 0; i < kSearches; ++i) searches.push_back(start("search_documents", search));
    reindex = start("reindex_folders");
    std::lock_guard lock(busy->mutex);
    busy->release = true;
    busy->cv.notify_all();
  }
  auto all_answered = [&] {
    for (const auto& answer : searches) {
      if (!answer->has_value()) return false;
    }
    return reindex->has_value();
  };
  if (!wait_for_answers(all_answered)) {
    int answered = 0;
    for (const auto& answer : searches) answered += answer->has_value();
    ADD_FAILURE() << answered << " of " << kSearches << " searches answered, re-index "
                  << (reindex->has_value() ? "answered" : "not answered");
    // Threads stuck in the pool can never be joined: end here instead of hanging in teardown.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  for (int i = 0; i + 1 < kSearches; ++i) {
    EXPECT_EQ(**searches[i], (Answer{true, "[]"})) << "stale search " << i;
  }
  const Answer& last = **searches.back();
  ASSERT_TRUE(last.ok) << last.payload;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(last.payload.find("lease" + std::to_string(i) + ".txt"), std::string::npos)
        << last.payload;
  }
  EXPECT_EQ(**reindex, (Answer{true, summary_json(0, 0, 0, 3, false, 3, {root})}));
}

}  // namespace
}  // namespace folioscan
