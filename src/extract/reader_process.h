// Text extraction through the reading program (folioscan-reader), a process of its own that the
// caller can end. Nothing interrupts some library calls (a parser's step on a hostile page, an
// archive's directory checked once per end record), and a damaged file can crash a library;
// through the process, the time budget and the stop request hold whatever a file does, and a
// crash costs one file. The indexing run reads every file this way; `extract_text` stays the
// in-process entry point that the program itself calls.
//
// One process serves one caller: it is started at the first file, kept for the files after it,
// and ended with this object. The caller may ask for files and do other work while they are read
// (the indexing run indexes the file before them), then take the answers in turn. The process
// holds no descriptor but its socket, and it dies with the thread that started it, even when the
// whole application is killed outright. The kernel ties it to that thread, not to the
// application: a `ReaderProcess` is used and ended on one thread, which it must not outlive (any
// request may start a new process). The indexing run starts and ends its reader on its own thread.
// The program bounds its own memory (reader_memory.h) and ends itself, between two answers, once it
// has grown far; its files then go to a new process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "src/extract/extract.h"
#include "src/extract/reader_channel.h"

namespace folioscan {

inline constexpr std::string_view kReaderProgramName = "folioscan-reader";

// How long past its time budget a reading process may go without an answer before it is ended:
// the readers answer at their budget themselves unless a step that nothing interrupts holds
// them, and such a step is what the kill is for.
inline constexpr std::chrono::milliseconds kReaderGrace = std::chrono::seconds(5);

// How often the stop request is asked while a file is read.
inline constexpr std::chrono::milliseconds kReaderStopInterval{20};

// How long a new process may take to greet before it counts as not started: loading the
// libraries takes milliseconds, but much longer on a busy machine under a sanitizer.
inline constexpr std::chrono::milliseconds kReaderStartTime = std::chrono::minutes(1);

// The reason of a file whose readers (the second one too) stopped sending in the middle of its
// answer, for `kReaderGrace`: the reading was over, the hand-over was not.
inline constexpr std::string_view kReaderFellSilent =
    "the reader fell silent while handing the text over";

// The reason of a file whose reader was killed by someone else while it read it.
inline constexpr std::string_view kReaderKilledFromOutside = "the reader was killed from outside";

// How many new processes in a row may be killed from outside before their greeting before the
// program counts as not started: such a kill costs nothing, as at any other moment, but a system
// that kills every reader must not hold the caller in a loop.
inline constexpr int kReaderStartKills = 3;

// The reading program beside the running executable, where the build puts it.
std::filesystem::path reader_program_beside_executable();

class ReaderProcess {
 public:
  explicit ReaderProcess(std::filesystem::path program);
  ~ReaderProcess();
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // What `extract_text(file, stop, budget)` gives, read in the process: `ask` then `answer`.
  tl::expected<ExtractionOutcome, std::string> read(const std::filesystem::path& file,
                                                    const StopRequested& stop,
                                                    std::chrono::milliseconds budget);

  // Hands `file` to the process, starting one when none runs, and returns without waiting: the
  // process reads the files asked for in turn while the caller works, and `answer` gives their
  // outcomes in the same order. A file's budget counts from when the process can start it: from
  // now, or from the answer of the file asked before it; the process is killed `kReaderGrace`
  // after it unless its answer has begun to arrive by then. The caller bounds how many files are
  // asked ahead of their answers; the requests go out as far as they fit the channel's send
  // buffer, so that sending never blocks, and the rest as answers are taken.
  // The error: the program could not be started (missing, not runnable, silent, or gone before
  // its greeting, by a kill from outside only `kReaderStartKills` times in a row), so that no file
  // can be read; its text names the program.
  tl::expected<void, std::string> ask(const std::filesystem::path& file, const StopRequested& stop,
                                      std::chrono::milliseconds budget);

  // The outcome of the first file asked for and not yet answered. `stop` is asked every
  // `kReaderStopInterval` while it waits: once it answers true the process is killed and the
  // outcome is Stopped. A process that has not begun to answer by the deadline is killed and the
  // file Failed as out of time. A process that dies, answers what is not a whole, valid answer,
  // or falls silent for `kReaderGrace` in the middle of an answer (then it is killed) may have
  // been ended by a file before this one, or by no file: the file is read once more by a new
  // process, and Failed only when that one ends so too, with a reason that says how
  // (`kReaderFellSilent` for the silence). A process that died after an allocation was refused
  // fails the file at once with `kReaderOutOfMemory`: it was fresh enough that the file alone
  // asked for too much. A process ended by a SIGKILL or SIGTERM that this object did not send
  // (the system's out-of-memory killer, a user's `kill`) is no fault of the file: the outcome is
  // Stopped with the reason `kReaderKilledFromOutside`. After any of these the files asked after
  // it go to a new process, in order.
  // The error: as for `ask`, when a new process is needed and cannot be started.
  tl::expected<ExtractionOutcome, std::string> answer(const StopRequested& stop);

  // The process that runs now, 0 when none does.
  pid_t pid() const { return pid_; }

 private:
  enum class Received { Whole, Stopped, TimedOut, Closed };

  // How the process met the answer due: Final is the file's outcome; Died, a death, an answer
  // that is not valid or a silence in it (the process is gone); Retired, the process ended itself
  // before it.
  struct Taken {
    enum How { Final, Died, Retired } how;
    ExtractionOutcome outcome;
  };

  // Starts a process and takes its greeting; the error says why none could be started.
  tl::expected<void, std::string> start(const StopRequested& stop, bool& stopped);
  // Starts the program, its channel made; the error is the system's.
  tl::expected<void, std::string> spawn();
  // Fills `out` by `deadline`; with `while_bytes_come`, each arrival moves `deadline` to
  // `kReaderGrace` from then, for the caller's next field too.
  Received receive(char* out, std::size_t size, std::chrono::steady_clock::time_point& deadline,
                   const StopRequested& stop, bool while_bytes_come);
  bool send_request(std::string_view request);
  // Closes the channel; the files the process had and did not answer go to the next one.
  void close_channel();
  // Kills the process (when it still runs) and reaps it; returns how it ended.
  std::string end();
  // How a process ended by itself.
  struct Ended {
    std::string how;             // as a reason says it
    bool from_outside = false;   // by a SIGKILL or SIGTERM that this object did not send
    bool out_of_memory = false;  // after an allocation was refused (kReaderOutOfMemoryStatus)
  };
  // After the channel closed: closes it here too and reaps the process as it ends by itself, or
  // kills it when it keeps running.
  Ended reap_own_end();
  // After the channel closed while an answer was due: Final when how the process ended is the
  // file's outcome whatever came before (a kill from outside, a refused allocation), Died
  // otherwise.
  Taken ended_by_itself();
  ExtractionOutcome ended_with(ExtractionOutcome outcome);

  // A file asked for and not yet answered.
  struct Asked {
    std::string request;
    std::chrono::milliseconds budget{0};
    bool sent = false;  // to the process that runs now
    // When the process must have answered it: set once the process can start it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // An outcome known when the file was asked for (stopped, a path too long): no answer is due.
    std::optional<ExtractionOutcome> settled;
    bool retried = false;  // a process died while its answer was due: a new one reads it again
  };

  Taken take_answer(const Asked& asked, const StopRequested& stop);

  // Sends, in order, the files asked for that the process does not have, as far as the send
  // buffer has room; with `may_start`, starts a process when none runs.
  tl::expected<void, std::string> send_waiting(const StopRequested& stop, bool may_start);
  // Starts the clock of the first file the process has and has not answered: it starts it now.
  void start_clock();

  std::filesystem::path program_;
  pid_t pid_ = 0;
  int channel_ = -1;
  std::deque<Asked> asked_;
  ChannelInbox inbox_;         // emptied with the channel: nothing of one process reaches the next
  std::size_t send_room_ = 0;  // of the channel's send buffer, for requests not yet answered
  uint64_t answered_ = 0;      // files the process that runs now has answered
};

}  // namespace folioscan
