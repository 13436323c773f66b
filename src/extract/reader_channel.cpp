/*
 * Turns the reader channel's messages into little-endian byte strings and holds received bytes
 * until they are taken. Each message is a run of fixed-width integers and length-prefixed bytes
 * built through `append`. ChannelInbox hands out what it holds until empty; only then is `space()`
 * filled by one receive and recorded with `received(n)`, which discards any earlier position.
 */
#include "src/extract/reader_channel.h"

#include <algorithm>
#include <cstring>

namespace folioscan {

namespace {

template <class T>
void append(std::string& out, T value) {
  uint8_t bytes[sizeof(T)];
  vantrel::write_le<T>(value, bytes);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

std::string encode_reader_request(std::string_view path, std::chrono::milliseconds budget) {
  std::string out;
  // 12 is the 4-byte path length plus the 8-byte budget.
  out.reserve(12 + path.size());
  append(out, static_cast<uint32_t>(path.size()));
  out.append(path);
  // A negative budget is sent as 0.
  append(out, static_cast<uint64_t>(std::max<int64_t>(budget.count(), 0)));
  return out;
}

std::string encode_reader_answer_head(const ExtractionOutcome& outcome) {
  std::string out;
  out.push_back(static_cast<char>(outcome.kind));
  append(out, static_cast<uint32_t>(outcome.reason.size()));
  out.append(outcome.reason);
  append(out, static_cast<uint64_t>(outcome.text.size()));
  return out;
}

std::string encode_reader_retiring() {
  std::string out(1, static_cast<char>(kReaderRetiringKind));
  // The zero reason length gives it the same 5-byte head as an answer.
  append(out, uint32_t{0});
  return out;
}

std::size_t ChannelInbox::take(char* out, std::size_t size) {
  if (begin_ == end_) return 0;  // nothing held, maybe not even a buffer yet
  // Holding 10 bytes and asked for 4, it copies 4; the next take gets at most the remaining 6.
  const std::size_t taken = std::min(size, end_ - begin_);
  std::memcpy(out, bytes_.data() + begin_, taken);
  begin_ += taken;
  return taken;
}

char* ChannelInbox::space() {
  if (bytes_.empty()) bytes_.resize(kBytes);
  return bytes_.data();
}

}  // namespace folioscan
