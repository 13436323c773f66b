#include "src/extract/reader_channel.h"

namespace folioscan {

void append_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t read_le(std::string_view in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= uint64_t{static_cast<uint8_t>(in[static_cast<std::size_t>(i)])} << (8 * i);
  }
  return value;
}

std::string encode_reader_request(std::string_view path, std::chrono::milliseconds budget) {
  std::string out;
  out.reserve(12 + path.size());
  append_le(out, path.size(), 4);
  out.append(path);
  append_le(out, static_cast<uint64_t>(std::max<int64_t>(budget.count(), 0)), 8);
  return out;
}

std::string encode_reader_answer_head(const ExtractionOutcome& outcome) {
  std::string out;
  out.push_back(static_cast<char>(outcome.kind));
  append_le(out, outcome.reason.size(), 4);
  out.append(outcome.reason);
  append_le(out, outcome.text.size(), 8);
  return out;
}

}  // namespace folioscan
