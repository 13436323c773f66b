// Reading through the reading program: the same outcomes as reading in-process, a process that
// is killed when it is stopped, outlasts its budget or crashes, and one that answers what is not
// a valid answer.
#include "src/extract/reader_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/extract/extract_limits.h"
#include "src/extract/hungry_files.h"
#include "src/extract/reader_allocation.h"
#include "src/extract/reader_channel.h"
#include "src/extract/reader_memory.h"
#include "src/extract/test_files.h"
#include "tests/support/reader_processes.h"

extern char** environ;

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixture_path;
using testing::read_fixture;
using testing::TempDir;

const fs::path kProgram = FOLIOSCAN_READER_PROGRAM;
// tests/support/stand_in_allocator.cpp; none in the sanitizer builds, whose runtimes must come
// first among a program's libraries.
#if defined(FOLIOSCAN_STAND_IN_ALLOCATOR)
const fs::path kStandInAllocator = FOLIOSCAN_STAND_IN_ALLOCATOR;
#else
const fs::path kStandInAllocator;
#endif
#if defined(FOLIOSCAN_READER_SANITIZED)
constexpr bool kReaderSanitized = true;
#else
constexpr bool kReaderSanitized = false;
#endif

ExtractionOutcome read_through(ReaderProcess& reader, const fs::path& file,
                               const StopRequested& stop = {},
                               std::chrono::milliseconds budget = kExtractTimeBudget) {
  auto outcome = reader.read(file, stop, budget);
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome ? *outcome : ExtractionOutcome::failed("not started");
}

// Every fixture, and files that fail or are cut short in each way the readers know, made in `dir`.
std::vector<fs::path> files_of_every_outcome(const TempDir& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fixture_path(""))) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  for (const char* name :
       {"letter.docx", "letter.doc", "letter.pdf", "workbook.xls", "workbook.xlsx"}) {
    const std::string bytes = read_fixture(name);
    files.push_back(dir.write(std::string("cut-") + name, bytes.substr(0, bytes.size() / 2)));
  }
  files.push_back(dir.write("book.XLS", read_fixture("workbook.xlsx")));
  files.push_back(
      dir.write("notes.md", std::string_view("# Notes\n\nline \u00e9\0with a NUL\n", 27)));
  files.push_back(dir.write("latin1.txt", "caf\xE9"));
  files.push_back(dir.write("page.html", "<h1>Title</h1><p>Body &lt; text</p>"));
  files.push_back(dir.write("empty.htm", ""));
  files.push_back(dir.write("noext", "text"));
  files.push_back(dir.path() / "missing.pdf");
  files.push_back(dir.path() / "a folder.docx");
  fs::create_directory(files.back());
  EXPECT_EQ(::mkfifo((dir.path() / "fifo.txt").c_str(), 0600), 0);
  files.push_back(dir.path() / "fifo.txt");
  files.push_back(dir.write("name \xff\xfe not utf-8.txt", "bytes of the name kept"));
  return files;
}

// They give the same outcome through one process as in this one.
TEST(ReaderProcess, GivesTheOutcomesOfReadingInProcess) {
  TempDir dir;
  const std::vector<fs::path> files = files_of_every_outcome(dir);
  ReaderProcess reader(kProgram);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.native());
    EXPECT_EQ(read_through(reader, file), extract_text(file));
  }
  // Out of time before a byte is read, whatever the file: the reader's own reason, in its own
  // words, from the process that served the rest (none is ended for want of an answer). Only a
  // budget of nothing gives one outcome on any machine: with one near what a file takes, the
  // reading there and the one here would each be won or lost by the scheduler.
  const pid_t serving = reader.pid();
  ASSERT_NE(serving, 0);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.native() + " in 0 ms");
    EXPECT_EQ(read_through(reader, file, {}, 0ms), extract_text(file, {}, 0ms));
  }
  EXPECT_EQ(reader.pid(), serving);
}

using Environment = std::vector<std::pair<const char*, std::string>>;

// Sets environment variables for the processes started while it lives; then puts back what was
// there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A file of `size` bytes that takes no room on disk: a text whose reading asks for that much at
// once.
fs::path sparse_file(const TempDir& dir, const std::string& name, uint64_t size) {
  const fs::path path = dir.write(name, "");
  fs::resize_file(path, size);
  return path;
}

constexpr uint64_t kLargeText = uint64_t{96} << 20;

// The stand-in allocator preloaded into the readers, refusing requests from half of kLargeText on,
// and `more` of its settings.
Environment stand_in_allocator(Environment more = {}) {
  Environment values = {{"LD_PRELOAD", kStandInAllocator.string()},
                        {"FOLIOSCAN_STAND_IN_REFUSE_FROM", std::to_string(kLargeText / 2)}};
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

// With another allocator preloaded (here one with a heap of its own, that ends the program when it
// is handed memory it did not make), every file reads as without one, and that allocator's
// refusal names memory.
TEST(ReaderProcess, ReadsUnderAPreloadedAllocatorAsWithoutOne) {
  if (kStandInAllocator.empty()) GTEST_SKIP() << "no allocator to preload in this build";
  TempDir dir;
  const std::vector<fs::path> files = files_of_every_outcome(dir);
  const fs::path large = sparse_file(dir, "large.txt", kLargeText);
  const fs::path small = dir.write("small.txt", "small");
  const ScopedEnvironment preloaded(stand_in_allocator());
  ReaderProcess reader(kProgram);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.native());
    EXPECT_EQ(read_through(reader, file), extract_text(file));
  }
  const pid_t serving = reader.pid();
  std::ifstream maps("/proc/" + std::to_string(serving) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
  EXPECT_NE(mapped.find(kStandInAllocator.filename().string()), std::string::npos);
  EXPECT_EQ(read_through(reader, large),
            ExtractionOutcome::failed(std::string(kReaderOutOfMemory)));
  EXPECT_EQ(read_through(reader, small), ExtractionOutcome::of_text("small"));
  EXPECT_EQ(reader.pid(), serving);
}

// Text up to the limit passes whole; the limit is the reader's, with its own reason. A reader that
// has grown that far ends itself after its answer, and the file asked behind it is read by a new
// one.
TEST(ReaderProcess, TextUpToTheLimitPassesWhole) {
  TempDir dir;
  std::string text(kMaxExtractedText, 'a');
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('b' + i % 20);
  const fs::path small = dir.write("small.txt", "small");
  ReaderProcess reader(kProgram);
  ASSERT_TRUE(reader.ask(dir.write("large.txt", text), {}, kExtractTimeBudget));
  ASSERT_TRUE(reader.ask(small, {}, kExtractTimeBudget));
  const pid_t grown = reader.pid();
  auto whole = reader.answer({});
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->kind, ExtractionOutcome::Kind::Text);
  EXPECT_EQ(whole->text.size(), text.size());
  EXPECT_TRUE(whole->text == text);
  whole = {};
  EXPECT_EQ(reader.answer({}), ExtractionOutcome::of_text("small"));
  EXPECT_NE(reader.pid(), grown);
  EXPECT_TRUE(testing::process_ended(grown));

  text.push_back('z');
  EXPECT_EQ(read_through(reader, dir.write("larger.txt", text)), ExtractionOutcome::failed());
}

// A process killed in a file is replaced, and the file read once more by the new one: it costs
// the file when that one dies too, with a reason that says how. A stop kills it at once. Each
// time the next file gets a new process.
TEST(ReaderProcess, AProcessThatCrashesOrIsStoppedIsEnded) {
  testing::let_readers_crash_plainly();
  TempDir dir;
  const fs::path small = dir.write("small.txt", "small");
  const fs::path holding = dir.write("deep.html", testing::deep_stack_page());
  ReaderProcess reader(kProgram);
  ASSERT_EQ(read_through(reader, small), ExtractionOutcome::of_text("small"));
  const pid_t first = reader.pid();
  ASSERT_NE(first, 0);

  // Each process that has spent more processor time than starting takes is busy with the page.
  std::vector<pid_t> crashed;
  auto crash_when_busy = [&](int signal) {
    return [&reader, &crashed, signal] {
      const pid_t pid = reader.pid();
      auto stat = pid == 0 ? std::nullopt : testing::process_stat(pid);
      if (stat && stat->cpu_seconds >= 0.5 &&
          std::find(crashed.begin(), crashed.end(), pid) == crashed.end()) {
        crashed.push_back(pid);
        ::kill(pid, signal);
      }
      return false;
    };
  };
  EXPECT_EQ(read_through(reader, holding, crash_when_busy(SIGSEGV)),
            ExtractionOutcome::failed("the reader stopped on signal 11"));
  ASSERT_EQ(crashed.size(), 2u);
  EXPECT_EQ(crashed[0], first);
  EXPECT_EQ(reader.pid(), 0);
  EXPECT_TRUE(testing::process_ended(crashed[0]));
  EXPECT_TRUE(testing::process_ended(crashed[1]));
  ASSERT_EQ(read_through(reader, small), ExtractionOutcome::of_text("small"));
  crashed.clear();
  EXPECT_EQ(read_through(reader, holding, crash_when_busy(SIGABRT)),
            ExtractionOutcome::failed("the reader stopped on signal 6"));
  EXPECT_EQ(crashed.size(), 2u);
  EXPECT_EQ(read_through(reader, small), ExtractionOutcome::of_text("small"));

  ASSERT_EQ(read_through(reader, small), ExtractionOutcome::of_text("small"));
  const pid_t stopped = reader.pid();
  int asked = 0;
  EXPECT_EQ(read_through(reader, holding, [&] { return ++asked == 10; }),
            ExtractionOutcome::stopped());
  EXPECT_EQ(asked, 10);
  EXPECT_TRUE(testing::process_ended(stopped));
  EXPECT_EQ(read_through(reader, small), ExtractionOutcome::of_text("small"));
}

// The process holds its channel, the standard descriptors and its own status file (where it reads
// its peak memory), nothing of its starter's, even what the starter left open across exec.
TEST(ReaderProcess, HoldsNoDescriptorOfItsStarter) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "a");
  const int inherited = ::open(file.c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(inherited, 0);
  ReaderProcess reader(kProgram);
  ASSERT_EQ(read_through(reader, file), ExtractionOutcome::of_text("a"));
  const std::string process = "/proc/" + std::to_string(reader.pid());
  std::vector<std::string> held;
  for (const auto& entry : fs::directory_iterator(process + "/fd")) {
    held.push_back(entry.path().filename().string());
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(process + "/fd/4", error).native(), process + "/status");
  ::close(inherited);
}

// A program in place of the reading program: a shell script with `body`.
fs::path stand_in_program(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// How many lines `file` has; each start of a stand-in adds one.
long lines_in(const fs::path& file) {
  std::ifstream in(file);
  return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
}

// A program that answers what is not an answer, or none within the budget and the grace after
// it, fails the file (an answer that is not valid, after a second process has done the same; out
// of time at once, since reading again would take as long); a program that cannot be started
// fails the caller, naming it.
TEST(ReaderProcess, BrokenAnswersAndMissingProgramsAreToldApart) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "a");
  auto script = [&](const std::string& name, const std::string& body) {
    return stand_in_program(dir, name, body);
  };
  const fs::path starts = dir.path() / "starts";
  const std::string count_start = "echo x >>'" + starts.string() + "'; ";
  struct Case {
    std::string body;  // what the program does on descriptor 3 after its greeting
    std::string reason;
    bool gone_at_greeting = false;  // the file is sent to a process that has ended
  };
  const Case cases[] = {
      // A kind that does not exist.
      {"printf '\\011\\0\\0\\0\\0' >&3; cat <&3 >/dev/null",
       "the reader gave an answer that is not valid"},
      // A text of 4 GiB, longer than any reader may give.
      {"printf '\\0\\0\\0\\0\\0\\0\\0\\0\\0\\001\\0\\0\\0' >&3; cat <&3 >/dev/null",
       "the reader gave an answer that is not valid"},
      // Cut short in its head.
      {"printf '\\0\\0' >&3", "the reader ended without an answer"},
      {"printf '\\0\\0' >&3; exit 3", "the reader exited with status 3"},
      {"kill -SEGV $$", "the reader stopped on signal 11"},
      // Gone as soon as it greets.
      {"exit 0", "the reader ended without an answer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove(starts);
    ReaderProcess reader(script("reader.sh", count_start + "printf FSR2 >&3; " + c.body));
    // Such a process is let end before its greeting is taken, so that the file is sent to a
    // process that is gone.
    pid_t waited = 0;
    auto let_it_end = [&] {
      if (c.gone_at_greeting && reader.pid() != 0 && reader.pid() != waited) {
        waited = reader.pid();
        EXPECT_TRUE(testing::wait_for_process(waited));
      }
      return false;
    };
    EXPECT_EQ(read_through(reader, file, let_it_end), ExtractionOutcome::failed(c.reason));
    EXPECT_EQ(lines_in(starts), 2);
  }

  fs::remove(starts);
  ReaderProcess mute(script("mute.sh", count_start + "printf FSR2 >&3; exec sleep 600"));
  pid_t held = 0;
  auto note_pid = [&] {
    held = mute.pid();
    return false;
  };
  EXPECT_EQ(read_through(mute, file, note_pid, 100ms),
            ExtractionOutcome::failed("reading took longer than 100 ms"));
  ASSERT_NE(held, 0);
  EXPECT_EQ(mute.pid(), 0);
  EXPECT_TRUE(testing::process_ended(held));
  EXPECT_EQ(lines_in(starts), 1);

  struct Broken {
    fs::path program;
    std::string error;
  };
  const Broken broken[] = {
      {dir.path() / "missing" / kReaderProgramName, "No such file or directory"},
      {script("silent.sh", "exit 0"), "the reader ended without an answer"},
      {script("stranger.sh", "printf XXXX >&3; cat <&3 >/dev/null"),
       "it is not this version's reading program"},
  };
  for (const auto& b : broken) {
    ReaderProcess reader(b.program);
    auto outcome = reader.read(file, {}, kExtractTimeBudget);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "The reading program " + b.program.string() + " could not be started: " + b.error);
  }
}

// A process killed from outside before its greeting (by the system, a user) is replaced, as one
// killed at any later moment is, and the file is read. Only when a few in a row are killed does
// the program count as not started, and the error names it.
TEST(ReaderProcess, AProcessKilledFromOutsideAsItStartsIsReplaced) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "alpha");
  const fs::path starts = dir.path() / "starts";
  struct Case {
    const char* signal;
    int killed;  // the first `killed` processes started are killed before they greet
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"KILL", 1, std::nullopt},
      {"TERM", kReaderStartKills - 1, std::nullopt},
      {"TERM", 1000, "the reader stopped on signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " " + std::to_string(c.killed));
    fs::remove(starts);
    const fs::path program =
        stand_in_program(dir, "killed.sh",
                         "echo x >>'" + starts.string() + "'; if [ $(wc -l <'" + starts.string() +
                             "') -le " + std::to_string(c.killed) + " ]; then kill -" + c.signal +
                             " $$; fi; exec '" + kProgram.string() + "' \"$@\"");
    ReaderProcess reader(program);
    auto outcome = reader.read(file, {}, kExtractTimeBudget);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(),
                "The reading program " + program.string() + " could not be started: " + *c.error);
      EXPECT_EQ(lines_in(starts), kReaderStartKills);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, ExtractionOutcome::of_text("alpha"));
      EXPECT_EQ(lines_in(starts), c.killed + 1);
    }
  }
}

// Answers are taken by their lengths alone: answers that come in one write are the answers of as
// many files, and a stop wins over an answer that has come and is not taken yet. What a process
// sent past an answer that is not valid never reaches the next process.
TEST(ReaderProcess, AnswersAreTakenByTheirLengthsAlone) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "a");
  auto answer_bytes = [](std::string_view text) {
    return encode_reader_answer_head(ExtractionOutcome::of_text(std::string(text))) +
           std::string(text);
  };

  const fs::path three =
      dir.write("three", answer_bytes("first") + answer_bytes("second") + answer_bytes("third"));
  ReaderProcess together(stand_in_program(
      dir, "together.sh", "printf FSR2 >&3; cat '" + three.string() + "' >&3; cat <&3 >/dev/null"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(together.ask(file, {}, kExtractTimeBudget));
  for (const char* text : {"first", "second"}) {
    auto answered = together.answer({});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, ExtractionOutcome::of_text(text));
  }
  auto stopped = together.answer([] { return true; });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, ExtractionOutcome::stopped());
  EXPECT_EQ(together.pid(), 0);

  // The first process sends a kind that does not exist and a whole answer after it; the file is
  // read once more by the one that takes its place, which answers "fresh": nothing of the first
  // reaches it.
  const fs::path broken =
      dir.write("broken", std::string("\x09\0\0\0\0", 5) + answer_bytes("stale"));
  const fs::path fresh = dir.write("fresh", answer_bytes("fresh"));
  const fs::path started = dir.path() / "started";
  ReaderProcess replaced(stand_in_program(dir, "replaced.sh",
                                          "printf FSR2 >&3; if [ -e '" + started.string() +
                                              "' ]; then cat '" + fresh.string() +
                                              "' >&3; else : >'" + started.string() + "'; cat '" +
                                              broken.string() + "' >&3; fi; cat <&3 >/dev/null"));
  EXPECT_EQ(read_through(replaced, file), ExtractionOutcome::of_text("fresh"));
}

// The budget bounds the reading, not the hand-over: an answer whose head has come is taken whole
// after the file's deadline, though its bytes pause on the way, as long as no pause is as long as
// the grace. The pauses here fall between its fields and add up to more than the grace.
TEST(ReaderProcess, AnAnswerTakenLateIsTakenWhileItsBytesCome) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "a");
  std::string text(3 * ChannelInbox::kBytes + 300'000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = static_cast<char>('a' + i % 26);
  const std::string answer = encode_reader_answer_head(ExtractionOutcome::of_text(text)) + text;
  // The head (kind and reason length), the text's length in three pieces, then the text.
  const std::size_t cuts[] = {0, 5, 8, 11, 13, answer.size()};
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    parts.push_back(
        dir.write("part" + std::to_string(i), answer.substr(cuts[i], cuts[i + 1] - cuts[i])));
  }
  const auto pause = std::chrono::duration_cast<std::chrono::seconds>(kReaderGrace) * 2 / 5;
  ASSERT_GT(pause * 3, kReaderGrace);
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += "sleep " + std::to_string(pause.count()) + "; ";
    rest += "cat '" + parts[i].string() + "' >&3; ";
  }
  const fs::path go = dir.path() / "go";
  ReaderProcess reader(stand_in_program(
      dir, "pausing.sh",
      "printf FSR2 >&3; cat '" + parts[0].string() + "' >&3; while [ ! -e '" + go.string() +
          "' ]; do sleep 0.01; done; " + rest + "cat <&3 >/dev/null"));
  const auto budget = 100ms;
  ASSERT_TRUE(reader.ask(file, {}, budget));
  // The deadline passes while the caller is busy elsewhere (as the run indexes the file before).
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + budget + kReaderGrace + 200ms);
  // The rest comes only after the caller has waited for it a while.
  int looks = 0;
  auto let_the_rest_come = [&] {
    if (++looks == 10) std::ofstream{go};
    return false;
  };
  auto taken = reader.answer(let_the_rest_come);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_GE(looks, 10);
  EXPECT_EQ(taken->kind, ExtractionOutcome::Kind::Text) << *taken;
  EXPECT_TRUE(taken->text == text);
}

// A reader that falls silent in the middle of its answer had read the file, and is ended: the file
// is read once more by a new reader, and costs itself only when that one falls silent too, with a
// reason that says so (not the budget, which it never reached).
TEST(ReaderProcess, AReaderSilentInItsAnswerIsReplaced) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "a");
  const std::string whole =
      encode_reader_answer_head(ExtractionOutcome::of_text("fresh")) + std::string("fresh");
  // The head and a part of the text's length.
  const fs::path part = dir.write("part", whole.substr(0, 7));
  const fs::path answer = dir.write("answer", whole);
  struct Case {
    int silent_readers;
    ExtractionOutcome outcome;
  };
  const Case cases[] = {
      {1, ExtractionOutcome::of_text("fresh")},
      {2, ExtractionOutcome::failed(std::string(kReaderFellSilent))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent_readers);
    const fs::path starts = dir.path() / ("starts" + std::to_string(c.silent_readers));
    ReaderProcess reader(stand_in_program(
        dir, "silent" + std::to_string(c.silent_readers) + ".sh",
        "echo x >>'" + starts.string() + "'; printf FSR2 >&3; if [ $(wc -l <'" + starts.string() +
            "') -le " + std::to_string(c.silent_readers) + " ]; then cat '" + part.string() +
            "' >&3; exec sleep 600; fi; cat '" + answer.string() + "' >&3; cat <&3 >/dev/null"));
    EXPECT_EQ(read_through(reader, file), c.outcome);
    EXPECT_EQ(lines_in(starts), 2);
  }
}

// Memory is named only when an allocation was refused. A file past the limit is read by one reader
// (a fresh one would be refused too); a damaged file that takes much of the limit and fails has no
// reason; a reader that has touched as much and then crashes names its signal.
TEST(ReaderProcess, MemoryIsNamedOnlyWhenAnAllocationWasRefused) {
  testing::let_readers_crash_plainly();
  TempDir dir;
  // The claimed cross-reference section makes poppler touch 2^25 entries: 1.29 GiB with poppler
  // 22's 40 bytes an entry, and past this with entries of 32 bytes too.
  constexpr uint64_t kTouched = uint64_t{1} << 30;
  struct Case {
    fs::path file;
    bool crash_when_touched;  // each reader, once it has touched kTouched
    ExtractionOutcome outcome;
    std::size_t readers;
  };
  const Case cases[] = {
      {dir.write("past-the-limit.pdf", testing::pdf_pages_drawing(testing::glyphs_at_one_spot(
                                           (uint64_t{1} << 30) / testing::kGlyphOpBytes))),
       false, ExtractionOutcome::failed(std::string(kReaderOutOfMemory)), 1},
      {dir.write("damaged.pdf", testing::pdf_claiming_objects({"5"})), false,
       ExtractionOutcome::failed(), 1},
      // Touches more than a gigabyte at once, then strokes 200 pages for minutes.
      {dir.write("claims-then-strokes.pdf",
                 testing::pdf_claiming_objects(testing::pages_drawing_objects(
                     testing::repeated("", "0 0 m 1 1 l S\n", 2'000'000, ""), 200))),
       true, ExtractionOutcome::failed("the reader stopped on signal 11"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().native());
    ReaderProcess reader(kProgram);
    std::vector<pid_t> readers, crashed;
    auto watch = [&] {
      const pid_t pid = reader.pid();
      if (pid == 0) return false;
      if (std::find(readers.begin(), readers.end(), pid) == readers.end()) readers.push_back(pid);
      if (c.crash_when_touched && std::find(crashed.begin(), crashed.end(), pid) == crashed.end() &&
          testing::peak_resident_bytes(pid) >= kTouched) {
        crashed.push_back(pid);
        ::kill(pid, SIGSEGV);
      }
      return false;
    };
    EXPECT_EQ(read_through(reader, c.file, watch), c.outcome);
    EXPECT_EQ(readers.size(), c.readers);
  }
}

// A refusal belongs to the file whose reading had it. A reader that survived one (it answered)
// and then dies with the next file's answer due, before it has taken that file, gives that file no
// reason: a new reader reads it.
TEST(ReaderProcess, ARefusalBelongsToTheFileThatHadIt) {
  if (kReaderSanitized) GTEST_SKIP() << "under a sanitizer a refusal ends the reader";
  testing::let_readers_crash_plainly();
  TempDir dir;
  const fs::path first = dir.write("a.txt", "alpha");
  const fs::path large = sparse_file(dir, "large.txt", kLargeText);
  const fs::path next = dir.write("b.txt", "bravo");
  ReaderProcess reader(kProgram);
  ASSERT_EQ(read_through(reader, first), ExtractionOutcome::of_text("alpha"));
  const pid_t refused = reader.pid();
  // From now on the reader may map only a little more than it has: the large text is refused.
  const rlim_t bound = testing::address_space_bytes(refused) + kLargeText / 2;
  const rlimit limit{bound, bound};
  ASSERT_EQ(::prlimit(refused, RLIMIT_AS, &limit, nullptr), 0);
  EXPECT_EQ(read_through(reader, large),
            ExtractionOutcome::failed(std::string(kReaderOutOfMemory)));
  ASSERT_EQ(reader.pid(), refused);

  // Once it waits for the next request (the one sleep after an answer), it is held while the
  // request for b.txt comes, then crashed.
  ASSERT_TRUE(testing::wait_for_process(refused, 'S'));
  ASSERT_EQ(::kill(refused, SIGSTOP), 0);
  ASSERT_TRUE(testing::wait_for_process(refused, 'T'));
  ASSERT_TRUE(reader.ask(next, {}, kExtractTimeBudget));
  ::kill(refused, SIGSEGV);
  ::kill(refused, SIGCONT);
  auto answered = reader.answer({});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, ExtractionOutcome::of_text("bravo"));
  EXPECT_NE(reader.pid(), refused);
}

// A crash that leaves no stack (as a library can that runs out of it once memory is refused)
// still reaches the reader's handler, which runs on a stack of its own: the file is named for
// memory, by its one reader.
TEST(ReaderProcess, ACrashWithNoStackLeftAfterARefusalNamesMemory) {
  if (kStandInAllocator.empty()) GTEST_SKIP() << "no allocator to preload in this build";
  TempDir dir;
  const fs::path large = sparse_file(dir, "large.txt", kLargeText);
  const ScopedEnvironment preloaded(
      stand_in_allocator({{"FOLIOSCAN_STAND_IN_OVERFLOW_AFTER_REFUSAL", "1"}}));
  ReaderProcess reader(kProgram);
  std::vector<pid_t> readers;
  auto count_readers = [&] {
    const pid_t pid = reader.pid();
    if (pid != 0 && std::find(readers.begin(), readers.end(), pid) == readers.end()) {
      readers.push_back(pid);
    }
    return false;
  };
  EXPECT_EQ(read_through(reader, large, count_readers),
            ExtractionOutcome::failed(std::string(kReaderOutOfMemory)));
  EXPECT_EQ(readers.size(), 1u);
}

// Requests go out only as far as they fit the channel's send buffer: asking for many files of long
// names never blocks, even with a process that takes no request, and a stop still ends it.
TEST(ReaderProcess, RequestsOutAlwaysFitTheChannel) {
  TempDir dir;
  ReaderProcess mute(stand_in_program(dir, "mute.sh", "printf FSR2 >&3; exec sleep 600"));
  const std::string long_name = "/" + std::string(60'000, 'n');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(mute.ask(long_name, {}, kExtractTimeBudget));
  const pid_t held = mute.pid();
  EXPECT_EQ(mute.answer([] { return true; }), ExtractionOutcome::stopped());
  EXPECT_TRUE(testing::process_ended(held));
}

// A stop while a process starts ends it, and no other is started for the files still waiting.
TEST(ReaderProcess, AStopWhileAProcessStartsStartsNoOther) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "a");
  const fs::path starts = dir.path() / "starts";
  // The first process takes a byte of its first request and ends; the next ones never greet.
  ReaderProcess reader(stand_in_program(
      dir, "once.sh",
      "echo x >>'" + starts.string() + "'; if [ $(wc -l <'" + starts.string() +
          "') -gt 1 ]; then exec sleep 600; fi; printf FSR2 >&3; head -c 1 <&3 >/dev/null"));
  auto started = [&] { return lines_in(starts); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.ask(file, {}, kExtractTimeBudget));
  // Stops once the second process runs: the first one's death is retried by it. Every process
  // started is asked about, as it greets, whether to stop (a kill may come before it runs).
  std::vector<pid_t> asked_under;
  auto stop_when_replaced = [&] {
    const pid_t pid = reader.pid();
    if (pid != 0 && std::find(asked_under.begin(), asked_under.end(), pid) == asked_under.end()) {
      asked_under.push_back(pid);
    }
    return started() >= 2;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.answer(stop_when_replaced), ExtractionOutcome::stopped()) << i;
  }
  EXPECT_EQ(asked_under.size(), 2u) << "the first process and the one that took its place";
  EXPECT_EQ(reader.pid(), 0);
}

// Reads `size` bytes of the channel; false when it ends first or nothing comes for minutes (a
// guard against a hang only).
bool receive_from_program(int channel, char* out, std::size_t size) {
  while (size > 0) {
    pollfd ready{channel, POLLIN, 0};
    if (::poll(&ready, 1, 5 * 60 * 1000) <= 0) return false;
    const ssize_t n = ::recv(channel, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The reading program started by hand with its channel on 3 and 0, 1 and 2 closed (the run
// always gives it all three).
struct HandStartedProgram {
  pid_t pid = 0;
  int channel = -1;
};

HandStartedProgram start_program_by_hand() {
  HandStartedProgram started;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return started;
  // Above 3, so that the move to 3 is a real copy, which clears close-on-exec.
  const int child_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 4);
  ::close(ends[1]);
  if (child_end < 4) {
    ::close(ends[0]);
    return started;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addclose(&actions, fd);
  std::string program = kProgram.string();
  std::string parent = std::to_string(::getpid());
  char* argv[] = {program.data(), parent.data(), nullptr};
  const int spawned =
      ::posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (spawned != 0) {
    ::close(ends[0]);
    started.pid = 0;
    return started;
  }
  started.channel = ends[0];
  return started;
}

// The next answer on the channel; nullopt when the channel ends first.
std::optional<ExtractionOutcome> receive_answer(int channel) {
  char head[5];
  if (!receive_from_program(channel, head, sizeof head)) return std::nullopt;
  ExtractionOutcome answer;
  answer.kind = static_cast<ExtractionOutcome::Kind>(head[0]);
  answer.reason.resize(read_reader_le<uint32_t>(head + 1));
  char text_size[8];
  if (!receive_from_program(channel, answer.reason.data(), answer.reason.size()) ||
      !receive_from_program(channel, text_size, sizeof text_size)) {
    return std::nullopt;
  }
  answer.text.resize(read_reader_le<uint64_t>(text_size));
  if (!receive_from_program(channel, answer.text.data(), answer.text.size())) return std::nullopt;
  return answer;
}

// Ends the program by closing its channel (its normal end); true when it exited with 0.
bool end_by_hand(const HandStartedProgram& started) {
  ::close(started.channel);
  int status = 0;
  while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool send_whole(int channel, std::string_view bytes) {
  return ::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Started with 0, 1 and 2 closed (by hand, say: the run always gives it all three), the program
// has /dev/null on them before a library can open a file onto one, and its channel on 3 works:
// it greets, answers and ends at the channel's end.
TEST(ReaderProgram, StartedWithoutStandardDescriptorsKeepsItsChannel) {
  TempDir dir;
  const fs::path file = dir.write("a.txt", "alpha");
  const HandStartedProgram started = start_program_by_hand();
  ASSERT_NE(started.pid, 0);
  const int channel = started.channel;

  char greeting[kReaderGreeting.size()];
  ASSERT_TRUE(receive_from_program(channel, greeting, sizeof greeting)) << "no greeting";
  EXPECT_EQ(std::string_view(greeting, sizeof greeting), kReaderGreeting);
  ASSERT_TRUE(send_whole(channel, encode_reader_request(file.native(), kExtractTimeBudget)));
  EXPECT_EQ(receive_answer(channel), ExtractionOutcome::of_text("alpha"));

  // Looked at while it waits for the next request.
  const fs::path held = "/proc/" + std::to_string(started.pid) + "/fd";
  std::error_code error;
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink(held / fd, error).native(), std::string("/dev/null"))
        << "descriptor " << fd;
  }
  EXPECT_TRUE(fs::read_symlink(held / "3", error).native().starts_with("socket:"));
  EXPECT_TRUE(end_by_hand(started));
}

// Requests are taken by their lengths, however they arrive: two in one write are answered in
// order, and one that comes a byte at a time is answered once it is whole.
TEST(ReaderProgram, TakesRequestsHoweverTheyArrive) {
  TempDir dir;
  auto request = [&](const char* name, const char* text) {
    return encode_reader_request(dir.write(name, text).native(), kExtractTimeBudget);
  };
  const HandStartedProgram started = start_program_by_hand();
  ASSERT_NE(started.pid, 0);
  const int channel = started.channel;
  char greeting[kReaderGreeting.size()];
  ASSERT_TRUE(receive_from_program(channel, greeting, sizeof greeting)) << "no greeting";

  ASSERT_TRUE(send_whole(channel, request("a.txt", "alpha") + request("b.txt", "bravo")));
  EXPECT_EQ(receive_answer(channel), ExtractionOutcome::of_text("alpha"));
  EXPECT_EQ(receive_answer(channel), ExtractionOutcome::of_text("bravo"));
  for (char byte : request("c.txt", "charlie")) ASSERT_TRUE(send_whole(channel, {&byte, 1}));
  EXPECT_EQ(receive_answer(channel), ExtractionOutcome::of_text("charlie"));
  EXPECT_TRUE(end_by_hand(started));
}

}  // namespace
}  // namespace folioscan
