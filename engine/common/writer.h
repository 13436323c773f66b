// Byte sinks. `Write` is anything bytes can be written to (a buffer, a file, a section of a
// composite file); `TerminatingWrite` is a sink that must be finished explicitly, which for a
// segment file appends the footer and makes the bytes durable.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

class Write {
 public:
  virtual ~Write() = default;
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<void> flush() = 0;

  IoResult<void> write_all(std::string_view text) {
    return write_all(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

class TerminatingWrite : public Write {
 public:
  // Flushes and finishes the sink. Nothing may be written afterwards.
  virtual IoResult<void> terminate() = 0;
};

// Appends to a byte vector; never fails.
class VecWriter final : public TerminatingWrite {
 public:
  explicit VecWriter(std::vector<uint8_t>& out) : out_(out) {}
  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// Counts the bytes written through it to an inner sink.
class CountingWriter final : public Write {
 public:
  explicit CountingWriter(Write& inner) : inner_(inner) {}
  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    auto r = inner_.write_all(bytes);
    if (r) written_ += bytes.size();
    return r;
  }
  IoResult<void> flush() override { return inner_.flush(); }
  uint64_t written_bytes() const { return written_; }

 private:
  Write& inner_;
  uint64_t written_ = 0;
};

}  // namespace vantrel
