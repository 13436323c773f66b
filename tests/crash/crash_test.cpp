// Crash suite of the index writer. A child process (fork + exec of index_crash_child) runs the
// seeded indexing script and acknowledges each commit on a pipe; it is killed with SIGKILL after a
// random delay, or kills itself at the k-th changing directory call of one commit, for every k.
// After each kill the folder must open as set-up opens it, every segment "meta.json" names must
// open and every stored document decode, the live documents must equal the model at the last
// acknowledged commit or at the commit that was in flight, and a new writer must redo the script
// from that commit and commit.
//
// The same checks run in two writer modes: the application's (no merges), and one with merges on
// (segments of a few documents under the default merge policy), where the kills also fall inside
// merges of uncommitted and of committed segments and inside the meta saves that end them. There
// the calls of concurrent merges are not numbered alike from run to run, so call kills are spread
// over the whole run rather than one commit.
//
// SIGKILL keeps the page cache, so this shows that commits are atomic; the order of syncs that
// makes them durable across a power cut is checked from the fault directory's operation log in
// the writer's own tests.
//
// Environment: FOLIOSCAN_CRASH_SEED (default: from the clock, printed), FOLIOSCAN_CRASH_KILLS
// (kills per mode; default 200 without merges and 60 with them, fewer in a sanitizer build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "src/setup.h"
#include "tests/crash/crash_script.h"

namespace folioscan::crash {
namespace {

using vantrel::testing::ScratchDir;

// At least this many steps (more when the script needs them for three commits).
constexpr size_t kSteps = 48;
constexpr int kFiles = 20;
// The commit whose window of directory calls is cut at every call: the second, which deletes
// documents of committed segments and collects the files they replace.
constexpr size_t kCallWindow = 1;

// Each kill of the merge mode costs more: its child and the redo wait for merges.
#ifdef FOLIOSCAN_SANITIZE_BUILD
constexpr size_t kDefaultKills = 30;
constexpr size_t kDefaultMergeKills = 12;
#else
constexpr size_t kDefaultKills = 200;
constexpr size_t kDefaultMergeKills = 60;
#endif

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoull(value) : fallback;
}

std::filesystem::path child_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "index_crash_child";
}

struct ChildRun {
  std::vector<std::string> lines;  // complete acknowledgement lines
  bool killed = false;             // ended by SIGKILL
  int exit_code = -1;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs the child; kills it after `delay` unless it is negative. `window` and `kill_at` as the
// child takes them.
ChildRun run_child(const std::filesystem::path& folder, uint64_t seed, WriterMode mode,
                   size_t merge_budget, size_t window, uint64_t kill_at,
                   std::chrono::microseconds delay) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const std::string program = child_program().native();
  std::vector<std::string> args = {program,
                                   folder.native(),
                                   std::to_string(seed),
                                   std::to_string(kSteps),
                                   std::to_string(kFiles),
                                   "3",
                                   std::to_string(window),
                                   std::to_string(kill_at),
                                   mode_name(mode),
                                   std::to_string(merge_budget)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. dup2 clears close-on-exec on fd 3.
    if (::dup2(fds[1], 3) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  run.elapsed = std::chrono::steady_clock::now() - start;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    run.lines.push_back(text.substr(pos, nl - pos));
  }
  return run;
}

// The count the child reported on a line "<tag> <count>", or 0.
uint64_t reported(const ChildRun& run, const std::string& tag) {
  uint64_t count = 0;
  for (const auto& line : run.lines) {
    if (line.starts_with(tag + " ")) count = std::stoull(line.substr(tag.size() + 1));
  }
  return count;
}

size_t last_acknowledged(const ChildRun& run) {
  size_t done = 0;
  for (const auto& line : run.lines) {
    if (line.starts_with("C ")) done = std::stoul(line.substr(2));
  }
  return done;
}

Snapshot snapshot_of(const vantrel::testing::CommittedIndex& committed, WriterMode mode) {
  const AppFields f;
  Snapshot out;
  for (const auto& docs : committed.alive) {
    for (const auto& [d, doc] : docs) {
      out[vantrel::testing::text_value(doc, f.file_path)].push_back(doc);
    }
  }
  // Without merges the pieces of a file are added in order into one segment, so document order is
  // piece order. Small segments may split a file's pieces, and segments are listed by size: the
  // pieces are put back in order by their text, which starts with the piece number.
  if (mode == WriterMode::Merges) {
    for (auto& [path, docs] : out) {
      std::stable_sort(docs.begin(), docs.end(), [&](const auto& a, const auto& b) {
        return vantrel::testing::text_value(a, f.body) < vantrel::testing::text_value(b, f.body);
      });
    }
  }
  return out;
}

// Runs `count` independent rounds on a few threads: each round has its own folder and child.
void run_rounds(size_t count, const std::function<void(size_t)>& round) {
  std::atomic<size_t> next{0};
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < count && !::testing::Test::HasFatalFailure();) round(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

class IndexCrashTest : public ::testing::Test {
 protected:
  // Reads the environment and builds the script and its models for `mode`.
  void prepare(WriterMode mode, size_t default_kills) {
    mode_ = mode;
    seed_ =
        env_or("FOLIOSCAN_CRASH_SEED",
               static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    kills_ = env_or("FOLIOSCAN_CRASH_KILLS", default_kills);
    if (mode == WriterMode::Merges) {
      merge_budget_ = merge_mode_budget();
      ASSERT_GT(merge_budget_, 0u);
    }
    std::printf(
        "crash suite (%s): seed %llu, %zu kills (FOLIOSCAN_CRASH_SEED, FOLIOSCAN_CRASH_KILLS)%s\n",
        mode_name(mode), static_cast<unsigned long long>(seed_), kills_,
        mode == WriterMode::Merges
            ? (", segment budget " + std::to_string(merge_budget_) + " bytes").c_str()
            : "");
    std::fflush(stdout);
    script_ = make_script(seed_, kSteps, kFiles);
    ASSERT_GT(script_.commit_points.size(), kCallWindow);
    for (size_t c : script_.commit_points) models_[c] = model_after(script_, c);
    models_[0] = {};
  }

  // Everything a kill may leave must hold.
  void check_after_kill(const std::filesystem::path& folder, size_t acknowledged) {
    const IndexSchema expected = build_index_schema();
    if (!std::filesystem::exists(folder / kMetaFileName)) {
      // Killed before the index was first created: set-up creates it.
      ASSERT_EQ(acknowledged, 0u);
      ASSERT_TRUE(vantrel::create_index_in_dir(folder, expected.schema));
    }
    auto index = vantrel::open_index_in_dir(folder);
    ASSERT_TRUE(index) << index.error().display();
    ASSERT_TRUE(stored_schema_fits(*index->schema(), expected));
    size_t at = 0;
    {
      auto committed = vantrel::testing::read_committed_index(*index);
      ASSERT_TRUE(committed) << committed.error().display();
      const Snapshot found = snapshot_of(*committed, mode_);
      // The last acknowledged commit, or the one in flight.
      size_t in_flight = acknowledged;
      for (size_t c : script_.commit_points) {
        if (c > acknowledged) {
          in_flight = c;
          break;
        }
      }
      if (found == models_.at(acknowledged)) {
        at = acknowledged;
      } else if (found == models_.at(in_flight)) {
        at = in_flight;
      } else {
        FAIL() << "the index matches neither the commit after step " << acknowledged
               << " nor the one after step " << in_flight << " (" << found.size() << " files)";
      }
    }
    // A new writer redoes the script from there up to the next commit (or commits once more at the
    // end).
    size_t next = script_.steps.size();
    for (size_t c : script_.commit_points) {
      if (c > at) {
        next = c;
        break;
      }
    }
    auto writer = open_script_writer(*index, mode_, merge_budget_);
    ASSERT_TRUE(writer) << writer.error().display();
    if (at < script_.steps.size()) {
      auto ran = run_script(*writer, script_, at, nullptr, next);
      ASSERT_TRUE(ran) << ran.error().display();
    } else {
      ASSERT_TRUE(vantrel::commit_index_writer(*writer));
    }
    ASSERT_TRUE(vantrel::wait_merging_threads(std::move(*writer)));
    auto committed = vantrel::testing::read_committed_index(*index);
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_TRUE(snapshot_of(*committed, mode_) == models_.at(next)) << "redone up to step " << next;
  }

  // Kills after random delays over the length of a full run, from `first` to the kill budget.
  void kill_after_random_delays(size_t first, std::chrono::steady_clock::duration full) {
    const auto full_us = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
    std::mt19937_64 rng(seed_);
    std::vector<std::chrono::microseconds> delays;
    for (size_t i = first; i < kills_; ++i) {
      delays.emplace_back(
          std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(full_us, 1))(rng));
    }
    run_rounds(delays.size(), [&](size_t i) {
      SCOPED_TRACE("killed after " + std::to_string(delays[i].count()) + " us");
      ScratchDir dir;
      const ChildRun run = run_child(dir.path(), seed_, mode_, merge_budget_, 0, 0, delays[i]);
      check_after_kill(dir.path(), last_acknowledged(run));
    });
  }

  WriterMode mode_ = WriterMode::NoMerges;
  size_t merge_budget_ = 0;
  uint64_t seed_ = 0;
  size_t kills_ = 0;
  Script script_;
  std::map<size_t, Snapshot> models_;
};

TEST_F(IndexCrashTest, EveryKillLeavesTheLastCommitOrTheOneInFlight) {
  ASSERT_NO_FATAL_FAILURE(prepare(WriterMode::NoMerges, kDefaultKills));
  // A full run: the reference time and the number of calls in the chosen commit's window.
  uint64_t window_calls = 0;
  std::chrono::steady_clock::duration full{};
  {
    ScratchDir dir;
    const ChildRun run = run_child(dir.path(), seed_, mode_, merge_budget_, kCallWindow, 0,
                                   std::chrono::microseconds(-1));
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(last_acknowledged(run), script_.steps.size());
    window_calls = reported(run, "N");
    full = run.elapsed;
    check_after_kill(dir.path(), script_.steps.size());
  }
  ASSERT_GT(window_calls, 0u);

  // Kills at directory calls, spread over the window when the budget of kills is smaller.
  const size_t call_kills = std::min<size_t>(window_calls, kills_ / 2);
  std::atomic<size_t> killed_in_window{0};
  run_rounds(call_kills, [&](size_t i) {
    const uint64_t k = 1 + i * window_calls / call_kills;
    SCOPED_TRACE("killed at call " + std::to_string(k) + " of " + std::to_string(window_calls));
    ScratchDir dir;
    const ChildRun run = run_child(dir.path(), seed_, mode_, merge_budget_, kCallWindow, k,
                                   std::chrono::microseconds(-1));
    ASSERT_TRUE(run.killed) << "exit code " << run.exit_code;
    if (last_acknowledged(run) == script_.commit_points[kCallWindow - 1]) ++killed_in_window;
    check_after_kill(dir.path(), last_acknowledged(run));
  });
  EXPECT_EQ(killed_in_window.load(), call_kills) << "a kill fell outside the chosen commit";

  kill_after_random_delays(call_kills, full);
}

TEST_F(IndexCrashTest, WithMergesEveryKillLeavesTheLastCommitOrTheOneInFlight) {
  ASSERT_NO_FATAL_FAILURE(prepare(WriterMode::Merges, kDefaultMergeKills));
  // A full run: the reference time and the number of calls of the whole run, merges included.
  uint64_t total_calls = 0;
  std::chrono::steady_clock::duration full{};
  {
    ScratchDir dir;
    const ChildRun run =
        run_child(dir.path(), seed_, mode_, merge_budget_, 0, 0, std::chrono::microseconds(-1));
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(last_acknowledged(run), script_.steps.size());
    total_calls = reported(run, "T");
    full = run.elapsed;
    check_after_kill(dir.path(), script_.steps.size());
  }
  ASSERT_GT(total_calls, 0u);

  // Kills at directory calls spread over the whole run. Merges run beside the script, so a run may
  // make fewer calls than the reference and end before its k-th: it is checked all the same.
  const size_t call_kills = std::min<size_t>(total_calls, kills_ / 2);
  std::atomic<size_t> killed{0};
  run_rounds(call_kills, [&](size_t i) {
    const uint64_t k = 1 + i * total_calls / call_kills;
    SCOPED_TRACE("killed at call " + std::to_string(k) + " of about " +
                 std::to_string(total_calls));
    ScratchDir dir;
    const ChildRun run =
        run_child(dir.path(), seed_, mode_, merge_budget_, 0, k, std::chrono::microseconds(-1));
    ASSERT_TRUE(run.killed || run.exit_code == 0) << "exit code " << run.exit_code;
    if (run.killed) ++killed;
    check_after_kill(dir.path(), last_acknowledged(run));
  });
  EXPECT_GE(killed.load() * 2, call_kills) << "most call kills should hit a running child";

  kill_after_random_delays(call_kills, full);
}

}  // namespace
}  // namespace folioscan::crash
