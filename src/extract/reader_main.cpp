// folioscan-reader: text extraction in a process of its own. The indexing run starts it, hands
// it one file at a time over the socket on descriptor 3 (reader_channel.h) and ends it, with a
// kill when a file holds it past its time budget or the user cancels: whatever a parser does on
// a hostile file, or a crash inside a library, then costs that one file and not the application.
//
// Usage: folioscan-reader <pid of the starting process>
// It links no window toolkit and touches no data folder; standard input and output are not its
// channel (a library that prints cannot corrupt an answer). Before it reads anything it bounds its
// own memory (reader_memory.h): a file whose reading had an allocation refused fails with a reason
// that names memory, or, where a library aborts or crashes on the refusal, the reader exits with a
// status that the run names so.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/extract/extract.h"
#include "src/extract/reader_allocation.h"
#include "src/extract/reader_channel.h"
#include "src/extract/reader_memory.h"
#include "src/extract/standard_descriptors.h"

#if defined(FOLIOSCAN_READER_ASAN)
// Under AddressSanitizer, the first allocation made once the resident memory has passed the
// stand-in bound is refused: the sanitizer reports it and ends the program (no library sees a
// null). A program that still grows without allocating is ended a gigabyte later. The process's
// own ASAN_OPTIONS still win.
static_assert(folioscan::kReaderSanitizedResidentLimit == uint64_t{3072} << 20);
extern "C" const char* __asan_default_options() {
  // Aborting after the report (rather than exiting) lets the program's own handler name memory.
  return "soft_rss_limit_mb=3072:hard_rss_limit_mb=4096:abort_on_error=1";
}
#endif

namespace {

using namespace folioscan;

constexpr int kChannel = 3;

ChannelInbox inbox;

// False when the bound cannot be set. A lower hard limit set by whoever started the program
// stays (the soft limit is raised to it); a lower soft limit alone does not.
bool bound_own_memory() {
#if defined(FOLIOSCAN_READER_SANITIZED)
  return true;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  const rlim_t bound = std::min<rlim_t>(limit.rlim_max, kReaderMemoryLimit);
  limit.rlim_cur = limit.rlim_max = bound;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

// /proc/self/status, opened at the start: the kernel's high-water mark of this program's resident
// memory (VmHWM) starts anew at exec, where the usage counters keep the starter's.
int status_file = -1;

struct MemoryInUse {
  uint64_t peak_resident = 0;  // the most resident memory the program has had so far
  uint64_t address_space = 0;  // what it maps now, the measure of its bound
};

// 0 for what cannot be told. One read into the stack.
MemoryInUse memory_in_use() {
  MemoryInUse in_use;
  char text[4096];
  const ssize_t n = status_file < 0 ? -1 : ::pread(status_file, text, sizeof text - 1, 0);
  if (n <= 0) return in_use;
  text[n] = '\0';
  auto field = [&text](const char* name) -> uint64_t {
    const char* at = std::strstr(text, name);
    if (at == nullptr) return 0;
    uint64_t kib = 0;
    for (at += std::strlen(name); *at == ' ' || *at == '\t'; ++at) {
    }
    for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + static_cast<uint64_t>(*at - '0');
    return kib * 1024;
  };
  in_use.peak_resident = field("\nVmHWM:");
  in_use.address_space = field("\nVmSize:");
  return in_use;
}

// Whether the program has grown so far since `start` that a new one should take the next file.
// Under the sanitizers the address space is theirs and not bounded: only resident memory counts.
bool grown_too_far(const MemoryInUse& start) {
  const MemoryInUse now = memory_in_use();
  if (now.peak_resident >= start.peak_resident + kReaderRetireAfterGrowth) return true;
#if defined(FOLIOSCAN_READER_SANITIZED)
  return false;
#else
  return now.address_space >= start.address_space + kReaderRetireAfterGrowth;
#endif
}

// A library that aborts or crashes when an allocation is refused ends the program without an
// answer, so the program says in its status that memory was refused; any other crash ends it
// with its signal.
void on_fatal_signal(int signal) {
  if (allocation_was_refused()) ::_exit(kReaderOutOfMemoryStatus);
  ::raise(signal);  // the handler is reset and not blocked: the default end, with the signal
}

void name_memory_in_fatal_signals() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
#if !defined(FOLIOSCAN_READER_SANITIZED)
  // The handler's own stack: a crash may come where the thread's stack cannot grow (a recursion
  // that ran out of it, or an address space that a refusal left full). A sanitizer runs the
  // handlers its own way.
  alignas(16) static char signal_stack[64 << 10];
  stack_t stack{};
  stack.ss_sp = signal_stack;
  stack.ss_size = sizeof signal_stack;
  if (::sigaltstack(&stack, nullptr) == 0) action.sa_flags |= SA_ONSTACK;
  // Under a sanitizer a crash is its to report; AddressSanitizer ends the program with an abort
  // after it reports a refused allocation.
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
#endif
  ::sigaction(SIGABRT, &action, nullptr);
}

// False when the channel ended or failed mid-way.
bool read_exactly(char* out, std::size_t size) {
  while (size > 0) {
    if (const std::size_t taken = inbox.take(out, size); taken != 0) {
      out += taken;
      size -= taken;
      continue;
    }
    const ssize_t n = ::recv(kChannel, inbox.space(), ChannelInbox::kBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbox.received(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `first` and then `second` in as few calls as the channel takes: an answer sent in two
// parts would wake the waiting run twice.
bool write_all(std::string_view first, std::string_view second = {}) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = first.empty() ? parts + 1 : parts;
    message.msg_iovlen = first.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(kChannel, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_first = std::min(sent, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(sent - from_first);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The run starts it with 0, 1 and 2 open; started another way, a file a library opens must not
  // take standard error's number. Only 0 to 2 are opened, so the channel on 3 stays as it is.
  open_missing_standard_descriptors();
  // Ends with the thread that started it (the kernel ties it to that thread, not to its
  // process), even when the whole application is killed outright; the check after it covers a
  // starter that was gone before the request was made.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(::getppid()) != argv[1]) return 2;
  if (!bound_own_memory()) return 2;
  status_file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  watch_refused_allocations();
  name_memory_in_fatal_signals();
  const MemoryInUse at_start = memory_in_use();
  if (!write_all(kReaderGreeting)) return 2;

  for (;;) {
    char length[4];
    // The end of the channel between two requests is the normal end.
    if (!read_exactly(length, sizeof length)) return 0;
    const uint64_t path_size = read_reader_le<uint32_t>(length);
    if (path_size > kMostReaderPathBytes) return 2;
    std::string path(path_size, '\0');
    char budget[8];
    if (!read_exactly(path.data(), path.size()) || !read_exactly(budget, sizeof budget)) return 2;
    // A day is far past any budget the run gives, and keeps the deadline's arithmetic in range.
    const auto time_budget =
        std::chrono::milliseconds(std::min<uint64_t>(read_reader_le<uint64_t>(budget), 86'400'000));

    ExtractionOutcome outcome = extract_text(path, StopRequested{}, time_budget);
    // Libraries that catch a refused allocation report the file as damaged, and this says why
    // it was; a reason of the reader's own (its budget) stands.
    if (outcome.kind == ExtractionOutcome::Kind::Failed && outcome.reason.empty() &&
        allocation_was_refused()) {
      outcome.reason = kReaderOutOfMemory;
    }
    if (outcome.reason.size() > kMostReaderReasonBytes)
      outcome.reason.resize(kMostReaderReasonBytes);
    if (!write_all(encode_reader_answer_head(outcome), outcome.text)) return 2;
    // A refusal that a library survived belongs to this file, answered now: a death of the
    // program before the next answer is not the next file's doing.
    forget_refused_allocations();
    outcome = {};
    // The peak never falls, so a reader whose resident memory grew this far once ends after that
    // file; one whose address space has grown this far ends while it holds it.
    if (grown_too_far(at_start)) {
      return write_all(encode_reader_retiring()) ? 0 : 2;
    }
  }
}
