#include "src/extract/reader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "src/extract/extract_limits.h"
#include "src/extract/reader_channel.h"
#include "src/extract/reader_memory.h"

extern char** environ;

namespace folioscan {

namespace {

using Clock = std::chrono::steady_clock;

// What one request is counted to cost the channel's send buffer beyond its bytes. The kernel's
// record of it costs more: the bytes go in a block rounded up to a power of two, and about 700
// bytes besides (a request of 2,000 bytes took 4.4 KB). At most twice this count, then: the
// requests out are held to half the buffer (see `start`), so they always fit it.
constexpr std::size_t kRequestOverhead = 1024;

// How a reaped process ended, as the file's reason shows it.
std::string describe_end(int status) {
  if (WIFSIGNALED(status))
    return "the reader stopped on signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "the reader ended without an answer";
    return "the reader exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return "the reader stopped";
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

std::filesystem::path reader_program_beside_executable() {
  // Always an absolute path: a program of that name in the working folder is never run.
  const std::filesystem::path link = "/proc/self/exe";
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink(link, error);
  return (error || !self.is_absolute() ? link : self).parent_path() / kReaderProgramName;
}

ReaderProcess::ReaderProcess(std::filesystem::path program) : program_(std::move(program)) {}

ReaderProcess::~ReaderProcess() { (void)end(); }

tl::expected<void, std::string> ReaderProcess::spawn() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return tl::unexpected(std::strerror(errno));
  // A wait for the process blocks in one call, and comes back this often to look at the stop
  // and the deadline; without it a reader that hangs would hold the run for ever.
  const timeval stop_interval{
      0, static_cast<suseconds_t>(std::chrono::microseconds(kReaderStopInterval).count())};
  int send_buffer = 0;
  socklen_t send_buffer_size = sizeof send_buffer;
  if (::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &stop_interval, sizeof stop_interval) != 0 ||
      ::getsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, &send_buffer_size) != 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return tl::unexpected(std::strerror(error));
  }
  // Half of it: the kernel's records of the requests take up to twice what they are counted.
  send_room_ = static_cast<std::size_t>(std::max(send_buffer, 0)) / 2;
  // The child's end moves to descriptor 3; above it here, so that the move is a real copy,
  // which clears close-on-exec.
  const int child_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 4);
  const int dup_error = errno;
  ::close(ends[1]);
  if (child_end < 0) {
    ::close(ends[0]);
    return tl::unexpected(std::strerror(dup_error));
  }

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), child_end, 3);
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // What a library prints goes where the application's own diagnostics go, or nowhere.
  if (::fcntl(2, F_GETFD) >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), 2, 1);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // Whatever the application holds open without close-on-exec stays with it.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 4);
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  // A group of its own: a Ctrl-C in the terminal that started the application ends the
  // application, which takes the reader along, and is not taken for the file's fault.
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string program = program_.string();
  std::string parent = std::to_string(::getpid());
  char* argv[] = {program.data(), parent.data(), nullptr};
  pid_t pid = 0;
  // No fork of the threaded application: the child starts with the program's own image.
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  ::close(child_end);
  if (spawned != 0) {
    ::close(ends[0]);
    return tl::unexpected(std::strerror(spawned));
  }
  pid_ = pid;
  channel_ = ends[0];
  return {};
}

tl::expected<void, std::string> ReaderProcess::start(const StopRequested& stop, bool& stopped) {
  const std::string not_started =
      "The reading program " + program_.string() + " could not be started: ";
  // A process killed from outside before its greeting is replaced, as one killed later is: the
  // program had no part in it. Only so many in a row, so that a system that kills every reader
  // does not hold the run in a loop.
  for (int killed = 0;;) {
    if (auto spawned = spawn(); !spawned) return tl::unexpected(not_started + spawned.error());
    char greeting[kReaderGreeting.size()];
    auto greeting_deadline = Clock::now() + kReaderStartTime;
    switch (receive(greeting, sizeof greeting, greeting_deadline, stop, false)) {
      case Received::Whole:
        if (std::string_view(greeting, sizeof greeting) == kReaderGreeting) return {};
        (void)end();
        return tl::unexpected(not_started + "it is not this version's reading program");
      case Received::Stopped:
        (void)end();
        stopped = true;
        return {};
      case Received::TimedOut:
        (void)end();
        return tl::unexpected(not_started + "it did not answer");
      case Received::Closed:
        break;
    }
    const Ended ended = reap_own_end();
    if (!ended.from_outside || ++killed == kReaderStartKills) {
      return tl::unexpected(not_started + ended.how);
    }
  }
}

ReaderProcess::Received ReaderProcess::receive(char* out, std::size_t size,
                                               Clock::time_point& deadline,
                                               const StopRequested& stop, bool while_bytes_come) {
  while (size > 0) {
    // Looked at before bytes that have already come are taken too: a stop wins over an answer
    // that is in hand, as it does over one still in the channel.
    if (stop && stop()) return Received::Stopped;
    if (const std::size_t taken = inbox_.take(out, size); taken != 0) {
      out += taken;
      size -= taken;
      continue;
    }
    // A rest larger than the inbox (of a long text) goes straight where it belongs. Blocks for
    // at most kReaderStopInterval (the channel's receive timeout).
    const bool straight = size >= ChannelInbox::kBytes;
    const ssize_t n = straight ? ::recv(channel_, out, size, 0)
                               : ::recv(channel_, inbox_.space(), ChannelInbox::kBytes, 0);
    if (n > 0) {
      if (while_bytes_come) deadline = Clock::now() + kReaderGrace;
      if (straight) {
        out += n;
        size -= static_cast<std::size_t>(n);
      } else {
        inbox_.received(static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n == 0) return Received::Closed;
    // A signal that comes at every wait must not hold off the deadline either.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Received::Closed;
    if (Clock::now() >= deadline) return Received::TimedOut;
  }
  return Received::Whole;
}

bool ReaderProcess::send_request(std::string_view request) {
  while (!request.empty()) {
    const ssize_t n = ::send(channel_, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReaderProcess::end() {
  close_channel();
  if (pid_ == 0) return {};
  // A process that is gone already keeps the status it ended with; the kill changes it only for
  // one that still runs.
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  pid_ = 0;
  return reaped < 0 ? std::string("the reader stopped") : describe_end(status);
}

void ReaderProcess::close_channel() {
  if (channel_ >= 0) ::close(channel_);
  channel_ = -1;
  inbox_.clear();
  answered_ = 0;
  // What the process had and did not answer goes to the next one.
  for (Asked& asked : asked_) {
    asked.sent = false;
    asked.deadline.reset();
  }
}

ReaderProcess::Ended ReaderProcess::reap_own_end() {
  close_channel();
  // The channel closes as the process exits, a moment before the system can report how it
  // ended; a kill now would hide that. One that keeps running without its channel is killed.
  const auto until = Clock::now() + kReaderGrace;
  int status = 0;
  pid_t reaped;
  for (;;) {
    reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped != 0 || Clock::now() >= until) break;
    ::usleep(1000);
  }
  if (reaped == 0) return {end()};
  pid_ = 0;
  if (reaped < 0) return {"the reader stopped"};
  Ended ended{describe_end(status)};
  // This object sends SIGKILL only after it has stopped listening, and nothing in a file makes
  // the reader end itself by SIGKILL or SIGTERM: either one came from outside (the system when
  // memory runs out, a user's `kill`), and neither the file nor the program had a part in it.
  ended.from_outside =
      WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM);
  ended.out_of_memory = WIFEXITED(status) && WEXITSTATUS(status) == kReaderOutOfMemoryStatus;
  return ended;
}

ReaderProcess::Taken ReaderProcess::ended_by_itself() {
  Ended ended = reap_own_end();
  if (ended.from_outside) {
    ExtractionOutcome outcome = ExtractionOutcome::stopped();
    outcome.reason = kReaderKilledFromOutside;
    return {Taken::Final, std::move(outcome)};
  }
  // A reader ends itself once it has grown far, so one that was refused memory was refused it
  // for the file it read: another reader would be refused too.
  if (ended.out_of_memory) {
    return {Taken::Final, ExtractionOutcome::failed(std::string(kReaderOutOfMemory))};
  }
  return {Taken::Died, ExtractionOutcome::failed(std::move(ended.how))};
}

ExtractionOutcome ReaderProcess::ended_with(ExtractionOutcome outcome) {
  (void)end();
  return outcome;
}

tl::expected<ExtractionOutcome, std::string> ReaderProcess::read(const std::filesystem::path& file,
                                                                 const StopRequested& stop,
                                                                 std::chrono::milliseconds budget) {
  if (auto asked = ask(file, stop, budget); !asked) return tl::unexpected(asked.error());
  return answer(stop);
}

tl::expected<void, std::string> ReaderProcess::ask(const std::filesystem::path& file,
                                                   const StopRequested& stop,
                                                   std::chrono::milliseconds budget) {
  Asked asked;
  asked.budget = budget;
  if (stop && stop()) {
    asked.settled = ExtractionOutcome::stopped();
  } else if (file.native().size() > kMostReaderPathBytes) {
    asked.settled = ExtractionOutcome::failed("the file's path is too long to read");
  } else {
    asked.request = encode_reader_request(file.native(), budget);
  }
  asked_.push_back(std::move(asked));
  auto sent = send_waiting(stop, true);
  // No process can be started. The files asked before stay for `answer`, which says so again.
  if (!sent) asked_.pop_back();
  return sent;
}

tl::expected<void, std::string> ReaderProcess::send_waiting(const StopRequested& stop,
                                                            bool may_start) {
  bool busy = false;          // the process has a file it has not answered
  std::size_t in_flight = 0;  // the requests it has and has not answered
  auto cost = [](const Asked& asked) { return asked.request.size() + kRequestOverhead; };
  for (auto it = asked_.begin(); it != asked_.end(); ++it) {
    Asked& asked = *it;
    if (asked.settled) continue;
    if (asked.sent) {
      busy = true;
      in_flight += cost(asked);
      continue;
    }
    // The requests out always fit the channel's send buffer, so that a send never blocks: the
    // rest go as answers come.
    if (busy && in_flight + cost(asked) > send_room_) return {};
    if (pid_ == 0 || !send_request(asked.request)) {
      // The process went away. With a file in hand, that file's answer tells how; either way this
      // one goes to the next process, which only an answer that is due may start.
      if (busy || !may_start) return {};
      // A process that went away while it waited (the system ended it for memory, say) is
      // replaced: the file itself had no part in it. After a stop none is started.
      (void)end();
      bool stopped = stop && stop();
      if (!stopped) {
        if (auto started = start(stop, stopped); !started) return tl::unexpected(started.error());
      }
      if (stopped) {
        for (; it != asked_.end(); ++it) {
          if (!it->settled) it->settled = ExtractionOutcome::stopped();
        }
        return {};
      }
      // A new process that is gone as soon as it greets has died with this file in hand: its
      // answer tells how, as any death's does.
      (void)send_request(asked.request);
    }
    asked.sent = true;
    if (!busy) asked.deadline = Clock::now() + asked.budget + kReaderGrace;
    busy = true;
    in_flight += cost(asked);
  }
  return {};
}

void ReaderProcess::start_clock() {
  for (Asked& asked : asked_) {
    if (asked.settled || !asked.sent) continue;
    asked.deadline = Clock::now() + asked.budget + kReaderGrace;
    return;
  }
}

ReaderProcess::Taken ReaderProcess::take_answer(const Asked& asked, const StopRequested& stop) {
  auto deadline = asked.deadline.value_or(Clock::now() + asked.budget + kReaderGrace);
  bool answering = false;  // the head of the answer has come
  auto not_received = [&](Received received) -> Taken {
    switch (received) {
      case Received::Stopped:
        return {Taken::Final, ended_with(ExtractionOutcome::stopped())};
      case Received::TimedOut:
        // Before its answer the reader was still reading: the file outlasted its budget. Once the
        // answer has begun, the reading is over and the reader, not the file, failed.
        if (!answering) {
          return {Taken::Final,
                  ended_with(ExtractionOutcome::failed(timed_out_reason(asked.budget)))};
        }
        return {Taken::Died, ended_with(ExtractionOutcome::failed(std::string(kReaderFellSilent)))};
      case Received::Closed:
      case Received::Whole:
        break;
    }
    // A death, or an end that is final: a kill from outside (no fault of the file, and no second
    // try in this run either) or a refused allocation.
    return ended_by_itself();
  };
  auto invalid = [&] {
    return Taken{
        Taken::Died,
        ended_with(ExtractionOutcome::failed("the reader gave an answer that is not valid"))};
  };

  char head[5];
  if (auto got = receive(head, sizeof head, deadline, stop, false); got != Received::Whole) {
    return not_received(got);
  }
  const auto kind = static_cast<uint8_t>(head[0]);
  const uint64_t reason_size = read_reader_le<uint32_t>(head + 1);
  if (kind == kReaderRetiringKind && reason_size == 0 && answered_ != 0) {
    // It ends to give its memory back, having answered at least one file: the files it has not
    // answered go to the next process, with no death charged to any.
    (void)ended_by_itself();
    return {Taken::Retired, {}};
  }
  if (kind > static_cast<uint8_t>(ExtractionOutcome::Kind::Failed) ||
      reason_size > kMostReaderReasonBytes) {
    return invalid();
  }
  // The budget bounds the reading, not the hand-over: an answer that has begun to arrive is taken
  // for as long as its bytes keep coming, however late the caller takes it. Each byte that comes
  // moves this limit, across the fields.
  answering = true;
  auto idle = Clock::now() + kReaderGrace;
  ExtractionOutcome outcome;
  outcome.kind = static_cast<ExtractionOutcome::Kind>(kind);
  outcome.reason.resize(reason_size);
  char text_size_bytes[8];
  if (auto got = receive(outcome.reason.data(), reason_size, idle, stop, true);
      got != Received::Whole) {
    return not_received(got);
  }
  if (auto got = receive(text_size_bytes, sizeof text_size_bytes, idle, stop, true);
      got != Received::Whole) {
    return not_received(got);
  }
  const uint64_t text_size = read_reader_le<uint64_t>(text_size_bytes);
  if (text_size > kMaxExtractedText) return invalid();
  outcome.text.resize(text_size);
  if (auto got = receive(outcome.text.data(), text_size, idle, stop, true);
      got != Received::Whole) {
    return not_received(got);
  }
  ++answered_;
  return {Taken::Final, std::move(outcome)};
}

tl::expected<ExtractionOutcome, std::string> ReaderProcess::answer(const StopRequested& stop) {
  if (asked_.empty()) return ExtractionOutcome::failed("no file was asked for");
  for (;;) {
    Asked& front = asked_.front();
    if (!front.settled && !front.sent) {
      if (auto sent = send_waiting(stop, true); !sent) {
        asked_.pop_front();
        return tl::unexpected(sent.error());
      }
    }
    if (front.settled) {
      ExtractionOutcome outcome = std::move(*front.settled);
      asked_.pop_front();
      return outcome;
    }
    Taken taken = take_answer(front, stop);
    // The channel closed with the process: every file it had goes to the next one, in order.
    if (taken.how == Taken::Retired) continue;
    // A death while this file's answer was due may belong to a file before it (a heap that file
    // corrupted, an answer sent and then the end), and a reader that falls silent in its answer
    // had read the file: this file is read once more, first in a new reader, and costs itself
    // only when that reader dies too.
    if (taken.how == Taken::Died && !front.retried) {
      front.retried = true;
      continue;
    }
    asked_.pop_front();
    if (pid_ != 0) {
      // The process starts the next file now, if one was asked for: its time counts from here.
      start_clock();
      // What waited behind this answer (past the room of the send buffer) goes out now.
      (void)send_waiting(stop, false);
    }
    return std::move(taken.outcome);
  }
}

}  // namespace folioscan
