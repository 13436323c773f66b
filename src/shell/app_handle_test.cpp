/*
 * Runs a real application handle through its state registry, event emission and name check,
 * blocking jobs with continuations and shutdown, then tests the invoke resolver and the
 * data-folder lookup. Each fixture test gets a fresh handle, and TearDown shuts its runtime down
 * so that queued work and pool threads never outlive the test.
 */
#include "src/shell/app_handle.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/common/json.h"
#include "src/shell/data_dir.h"
#include "src/shell/invoke.h"
#include "src/shell/test_main_loop.h"

namespace folioscan::shell {
namespace {

using testing::pump_until;

struct Counter {
  int value = 0;
};

class AppHandleTest : public ::testing::Test {
 protected:
  void TearDown() override { app.shutdown(); }
  AppHandle app = AppHandle::create("com.folioscan.test");
};

TEST_F(AppHandleTest, StateRegistryKeepsTheFirstValue) {
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  // The expected text carries the full qualified name, anonymous namespace included, as
  // type_display_name renders it.
  try {
    app.state<Counter>();
    FAIL() << "lookup before registration must panic";
  } catch (const vantrel::Panic& e) {
    EXPECT_STREQ(e.what(),
                 "state() called before manage() for folioscan::shell::(anonymous "
                 "namespace)::Counter");
  }
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  // A second registration for the same type is refused and its value dropped, so state still
  // returns the first pointer, whose value is 1.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(app.state<Counter>(), first);
  EXPECT_EQ(app.state<Counter>()->value, 1);
  // Copies of the handle share the registry.
  AppHandle copy = app;
  EXPECT_EQ(copy.state<Counter>(), first);
}

TEST_F(AppHandleTest, EventsReachListenersOnTheMainLoopFromAnyThread) {
  std::vector<std::string> seen;
  app.listen("index-progress", [&](const std::string& payload) { seen.push_back(payload); });
  app.listen("other", [&](const std::string&) { seen.push_back("wrong"); });
  ASSERT_TRUE(app.emit("index-progress", "{\"indexed\":1}"));
  // The thread copies the handle and is joined before the check below. Both emits are therefore
  // queued, but neither is delivered, because delivery needs the main loop and nothing has run it
  // yet.
  std::thread([copy = app] { ASSERT_TRUE(copy.emit("index-progress", "2")); }).join();
  EXPECT_TRUE(seen.empty()) << "delivery waits for the main loop";
  // The listener of "other" never fires, and payloads arrive in the order they were emitted.
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], "{\"indexed\":1}");
  EXPECT_EQ(seen[1], "2");
}

TEST_F(AppHandleTest, EventNamesAreChecked) {
  for (const char* good : {"work-started", "a/b:c_d", "X9"}) {
    EXPECT_TRUE(app.emit(good, "null")) << good;
  }
  for (const char* bad : {"", "has space", "dot.name", "quote\""}) {
    auto sent = app.emit(bad, "null");
    ASSERT_FALSE(sent) << bad;
    EXPECT_EQ(sent.error(),
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
}

// The outcome a job hands its continuation, waited for on the test's thread.
template <class R>
tl::expected<R, std::string> run_and_wait(const AppHandle& app, std::function<R()> job) {
  // Capturing the promise by reference holds because answer.get() blocks until the continuation
  // has set it. That happens either on a pool thread or at once on this thread when the pool
  // refuses the job.
  std::promise<tl::expected<R, std::string>> outcome;
  auto answer = outcome.get_future();
  app.run_blocking_then<R>(std::move(job), [&outcome](tl::expected<R, std::string> joined) {
    outcome.set_value(std::move(joined));
  });
  return answer.get();
}

TEST_F(AppHandleTest, BlockingJobsAnswerValuesAndPanicsAsJoinFailures) {
  auto value = run_and_wait<int>(app, [] { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto failed = run_and_wait<int>(app, []() -> int { throw vantrel::Panic("boom \"x\""); });
  ASSERT_FALSE(failed);
  // The Panic message appears quoted after the task number, with its inner quotes escaped: boom
  // "x" becomes "boom \"x\"".
  EXPECT_TRUE(std::regex_match(failed.error(),
                               std::regex(R"(task \d+ panicked with message "boom \\"x\\"")")))
      << failed.error();

  // A thrown value that is not a std::exception has no message, so only "task N panicked" remains.
  auto silent = run_and_wait<int>(app, []() -> int { throw 7; });
  ASSERT_FALSE(silent);
  EXPECT_TRUE(std::regex_match(silent.error(), std::regex(R"(task \d+ panicked)")));
}

TEST_F(AppHandleTest, TasksWhoseJobsWaitNeverHoldThePool) {
  // Many more tasks than the pool has threads, each with a job that waits for a gate: a task
  // that waited for its job on a pool thread would leave no thread for any job.
  constexpr int kTasks = 200;
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int done = 0;
  };
  // Shared with the tasks: the last of them may still touch it after the test saw them all end.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kTasks; ++i) {
    // Each spawned body returns as soon as it has queued its job, and only the job waits. The
    // continuation runs on the job's own thread, so no pool thread waits for another job.
    ASSERT_TRUE(app.spawn([gate, copy = app] {
      copy.run_blocking_then<int>(
          [gate] {
            std::unique_lock lock(gate->mutex);
            gate->cv.wait(lock, [&] { return gate->open; });
            return 1;
          },
          [gate](tl::expected<int, std::string> joined) {
            std::lock_guard lock(gate->mutex);
            if (joined && *joined == 1) ++gate->done;
            gate->cv.notify_all();
          });
    }));
  }
  // The mutex is locked before the gate opens so that done is read under the same mutex the
  // continuations update it under. wait_for releases the lock while it waits.
  std::unique_lock lock(gate->mutex);
  gate->open = true;
  gate->cv.notify_all();
  EXPECT_TRUE(
      gate->cv.wait_for(lock, std::chrono::minutes(4), [&] { return gate->done == kTasks; }))
      << gate->done << " of " << kTasks << " tasks ended";
}

TEST_F(AppHandleTest, AfterShutdownJobsAreCancelledAndSpawnIsRefused) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(app.spawn([&] { ran = true; }));
  bool hook_ran = false;
  app.on_exit([&] { hook_ran = true; });
  // The spawned body ran before shutdown returned, because the pool lets queued jobs finish before
  // it joins its threads.
  app.shutdown();
  EXPECT_TRUE(ran.load()) << "queued tasks run before the pool is joined";
  EXPECT_TRUE(hook_ran);
  auto refused_task = app.spawn([] {});
  ASSERT_FALSE(refused_task);
  EXPECT_TRUE(std::regex_match(refused_task.error(), std::regex(R"(task \d+ was cancelled)")));
  // The pool now refuses the job, so the continuation receives the cancellation text at once on
  // this thread.
  auto refused = run_and_wait<int>(app, [] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::regex_match(refused.error(), std::regex(R"(task \d+ was cancelled)")));
}

TEST(Resolver, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    // The copy shares the answer: its resolve_json counts, and the later reject on r is ignored,
    // although r reports answered.
    Resolver r([&](bool ok, std::string payload) { answers.emplace_back(ok, payload); });
    Resolver copy = r;
    copy.resolve_json("[1]");
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  {
    // Dropped without an answer, it rejects on destruction with a fixed text, which becomes the
    // second entry.
    Resolver dropped([&](bool ok, std::string payload) { answers.emplace_back(ok, payload); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, std::string("[1]")));
  EXPECT_EQ(answers[1], std::make_pair(false, std::string("the command ended without an answer")));
}

TEST(DeliverInvoke, UnknownCommandsGetTheShellsAnswer) {
  AppHandle app = AppHandle::create("com.folioscan.test");
  std::vector<std::string> errors;
  Resolver resolver([&](bool ok, std::string payload) {
    if (!ok) errors.push_back(payload);
  });
  // A handler returning false marks the command as unknown. The name is copied into the message
  // unchanged, so its trailing space leaves two spaces before "not found".
  deliver_invoke([](InvokeCall&) { return false; },
                 InvokeCall{"List_folders ", InvokeArgs{}, app, resolver});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Command List_folders  not found");
  app.shutdown();
}

class DataDirTest : public ::testing::Test {
 protected:
  // setenv changes the whole process, so both variables are saved here, present or absent, and
  // TearDown restores them for later tests.
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataDirTest, FollowsXdgDataHomeThenHome) {
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(resolve_app_data_dir("com.folioscan.app").value(), "/data/x/com.folioscan.app");
  // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(resolve_app_data_dir("com.folioscan.app").value(),
            "/home/u/.local/share/com.folioscan.app");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(resolve_app_data_dir("id").value(), "/home/u/.local/share/id");
}

}  // namespace
}  // namespace folioscan::shell
