// The write side of the directory. `TerminatingWriter` is a byte sink that must be finished
// explicitly (`terminate` makes the file durable, and for managed files appends the footer);
// `WriteHandle` is what `open_writer` hands out: an 8,192-byte buffer over a boxed
// `TerminatingWriter`. A handle dropped without `terminate` writes out its buffer and leaves the
// file unfinished, which the footer check later refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"

namespace vantrel {

class TerminatingWriter : public TerminatingWrite {
 public:
  // One write; may take fewer bytes than given. Returns the count taken.
  virtual IoResult<size_t> write(std::span<const uint8_t> bytes) = 0;

  // Loops on `write`: interrupted calls are retried, a call taking no byte fails with a
  // WriteZero error "failed to write whole buffer".
  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
};

class WriteHandle final : public TerminatingWrite {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit WriteHandle(std::unique_ptr<TerminatingWriter> inner, size_t capacity = kCapacity);
  WriteHandle(WriteHandle&& other) noexcept;
  WriteHandle& operator=(WriteHandle&& other) noexcept;
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;
  // Writes out the buffer (errors ignored) and releases the inner writer without terminating it.
  ~WriteHandle() override;

  // One write, returning the count taken. Bytes that fit the buffer are taken whole; a write at
  // least as large as the buffer goes straight to the inner writer in one call (after the
  // buffered bytes are written out) and may take fewer. Nothing is taken when writing out the
  // buffer fails.
  IoResult<size_t> write(std::span<const uint8_t> bytes);

  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  // Writes out the buffer, then flushes the inner writer.
  IoResult<void> flush() override;
  // Writes out the buffer, flushes and terminates the inner writer, and releases it. The first
  // failure stops the sequence.
  IoResult<void> terminate() override;

  // The inner writer, taken out of a handle whose buffer is empty.
  std::unique_ptr<TerminatingWriter> into_inner() &&;

  size_t buffered_len() const { return buffer_.size(); }

 private:
  // Writes the buffer to the inner writer; on error the bytes already taken leave the buffer.
  IoResult<void> flush_buffer();
  TerminatingWriter& inner();
  void release() noexcept;

  std::unique_ptr<TerminatingWriter> inner_;
  std::vector<uint8_t> buffer_;
  size_t capacity_;
  // Set while a call into the inner writer is in progress, so that a throw from it leaves the
  // handle marked and the destructor does not write into a broken writer.
  bool panicked_ = false;
};

}  // namespace vantrel
