// folioscan-reader: text extraction in a process of its own. The indexing run starts it, hands
// it one file at a time over the socket on descriptor 3 (reader_channel.h) and ends it, with a
// kill when a file holds it past its time budget or the user cancels: whatever a parser does on
// a hostile file, or a crash inside a library, then costs that one file and not the application.
//
// Usage: folioscan-reader <pid of the starting process>
// It links no window toolkit and touches no data folder; standard input and output are not its
// channel (a library that prints cannot corrupt an answer).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "src/extract/extract.h"
#include "src/extract/reader_channel.h"
#include "src/extract/standard_descriptors.h"

namespace {

using namespace folioscan;

constexpr int kChannel = 3;

ChannelInbox inbox;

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
  // Ends with the process that started it, even one killed outright; the check after it covers
  // a starter that died before the request was made.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2 || std::to_string(::getppid()) != argv[1]) return 2;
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
    if (outcome.reason.size() > kMostReaderReasonBytes)
      outcome.reason.resize(kMostReaderReasonBytes);
    if (!write_all(encode_reader_answer_head(outcome), outcome.text)) return 2;
  }
}
