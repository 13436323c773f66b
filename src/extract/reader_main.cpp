// folioscan-reader: text extraction in a process of its own. The indexing run starts it, hands
// it one file at a time over the socket on descriptor 3 (reader_channel.h) and ends it, with a
// kill when a file holds it past its time budget or the user cancels: whatever a parser does on
// a hostile file, or a crash inside a library, then costs that one file and not the application.
//
// Usage: folioscan-reader <pid of the starting process>
// It links no window toolkit and touches no data folder; standard input and output are not its
// channel (a library that prints cannot corrupt an answer). Before it reads anything it bounds its
// own memory (reader_memory.h): a file that needs more fails with a reason that names memory, or,
// where a library aborts on a refused allocation, the reader dies at the bound and the run names
// it.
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
#include <new>
#include <string>

#include "src/extract/extract.h"
#include "src/extract/reader_channel.h"
#include "src/extract/reader_memory.h"
#include "src/extract/standard_descriptors.h"

// The sanitizers reserve terabytes of address space at start, so no bound on it can hold under
// them. (g++ names them with __SANITIZE_*, clang++ with __has_feature.)
#if defined(__SANITIZE_ADDRESS__)
#define FOLIOSCAN_READER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FOLIOSCAN_READER_ASAN 1
#endif
#endif
#if defined(FOLIOSCAN_READER_ASAN) || defined(__SANITIZE_THREAD__)
#define FOLIOSCAN_READER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FOLIOSCAN_READER_SANITIZED 1
#endif
#endif

#if defined(FOLIOSCAN_READER_ASAN)
// Under AddressSanitizer its allocator ends the program once the resident memory passes the
// stand-in bound. The process's own ASAN_OPTIONS still win.
static_assert(folioscan::kReaderSanitizedResidentLimit == uint64_t{3072} << 20);
extern "C" const char* __asan_default_options() {
  // Aborting at the bound (rather than exiting) lets the program's own handler name memory.
  return "hard_rss_limit_mb=3072:abort_on_error=1";
}
#endif

namespace {

using namespace folioscan;

constexpr int kChannel = 3;

ChannelInbox inbox;

// Set when an allocation of the file being read was refused; libraries that catch the failure
// report the file as damaged, and this says why it was.
bool memory_refused = false;

void on_memory_refused() {
  memory_refused = true;
  throw std::bad_alloc();
}

// False when the bound cannot be set. A lower bound set by whoever started the program stays.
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

// The most resident memory the program has had so far; 0 when it cannot be told. Safe in a
// signal handler: one read into the stack and no allocation.
uint64_t peak_resident_bytes() {
  char text[4096];
  const ssize_t n = status_file < 0 ? -1 : ::pread(status_file, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  constexpr char kField[] = "\nVmHWM:";
  for (const char* at = text; (at = std::strchr(at, '\n')) != nullptr; ++at) {
    if (std::strncmp(at, kField, sizeof kField - 1) != 0) continue;
    uint64_t kib = 0;
    for (at += sizeof kField - 1; *at == ' ' || *at == '\t'; ++at) {
    }
    for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + static_cast<uint64_t>(*at - '0');
    return kib * 1024;
  }
  return 0;
}

// A library that aborts or crashes on a refused allocation ends the program at its bound; the
// run cannot see the program's own peak after its end, so the program says it in its status.
void on_fatal_signal(int signal) {
  if (peak_resident_bytes() >= kReaderMemoryNamedFrom) ::_exit(kReaderOutOfMemoryStatus);
  ::raise(signal);  // the handler is reset and not blocked: the default end, with the signal
}

void name_memory_in_fatal_signals() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  ::sigaction(SIGABRT, &action, nullptr);
#if !defined(FOLIOSCAN_READER_SANITIZED)
  // Under a sanitizer a crash is its to report; AddressSanitizer's bound ends the program with an
  // abort.
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
#endif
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
  std::set_new_handler(on_memory_refused);
  name_memory_in_fatal_signals();
  const uint64_t resident_at_start = peak_resident_bytes();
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

    memory_refused = false;
    ExtractionOutcome outcome = extract_text(path, StopRequested{}, time_budget);
    if (outcome.kind == ExtractionOutcome::Kind::Failed &&
        (memory_refused ||
         (outcome.reason.empty() && peak_resident_bytes() >= kReaderMemoryNamedFrom))) {
      outcome.reason = kReaderOutOfMemory;
    }
    if (outcome.reason.size() > kMostReaderReasonBytes)
      outcome.reason.resize(kMostReaderReasonBytes);
    if (!write_all(encode_reader_answer_head(outcome), outcome.text)) return 2;
    outcome = {};
    // The peak never falls, so a reader that grew this far once ends after that file.
    if (peak_resident_bytes() >= resident_at_start + kReaderRetireAfterGrowth) {
      return write_all(encode_reader_retiring()) ? 0 : 2;
    }
  }
}
