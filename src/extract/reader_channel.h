// What the indexing run and the reading program (folioscan-reader) say to each other over their
// socket. The program is started by the run, greets once, then answers the requests in turn:
//
//   greeting  "FSR2"                                   (the program has loaded and is ready)
//   request   u32 path length, path bytes (the file's native path, byte for byte),
//             u64 time budget in milliseconds
//   answer    u8 kind (ExtractionOutcome::Kind), u32 reason length, reason bytes,
//             u64 text length, text bytes
//   retiring  u8 255, u32 0                            (in place of an answer: the program ends
//                                                       here, and answers none of the requests
//                                                       it has not answered yet)
//
// Integers are little-endian. Both ends are built from one tree and run on one machine; the
// greeting still names the format, so that a stale program beside the application is refused
// instead of misread. The run checks every length of an answer before it trusts it: the program
// may be cut short by a signal at any byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/endian.h"
#include "src/extract/extract.h"

namespace folioscan {

inline constexpr std::string_view kReaderGreeting = "FSR2";
// The kind of the message by which the program says that it ends to give its memory back.
inline constexpr uint8_t kReaderRetiringKind = 255;
// The longest path a request may carry; the system's own limit is 4,096 bytes.
inline constexpr uint32_t kMostReaderPathBytes = 1 << 16;
// The longest reason an answer may carry; the readers' reasons are a line each.
inline constexpr uint32_t kMostReaderReasonBytes = 1 << 16;

// The bytes of one request.
std::string encode_reader_request(std::string_view path, std::chrono::milliseconds budget);

// The bytes of one answer's head (kind, reason, text length); the text follows it as it stands.
std::string encode_reader_answer_head(const ExtractionOutcome& outcome);

// The bytes by which the program says that it ends (kReaderRetiringKind).
std::string encode_reader_retiring();

// Bytes received on the channel and not yet taken. Each end receives as much as has come in one
// call, so that the parts of a message, and a message behind it, cost one call rather than one
// each.
class ChannelInbox {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;

  // Copies up to `size` of the bytes it holds to `out`; returns how many (0 when it is empty).
  std::size_t take(char* out, std::size_t size);
  // Where one receive of up to kBytes goes; `received(n)` then holds its first n bytes.
  char* space();
  void received(std::size_t n) {
    begin_ = 0;
    end_ = n;
  }
  void clear() { begin_ = end_ = 0; }

 private:
  std::vector<char> bytes_;  // allocated at the first receive
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The little-endian integer at `bytes` (of at least sizeof(T) bytes).
template <class T>
T read_reader_le(const char* bytes) {
  return vantrel::read_le<T>(reinterpret_cast<const uint8_t*>(bytes));
}

}  // namespace folioscan
