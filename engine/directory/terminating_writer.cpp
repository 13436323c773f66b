/*
 * Implements the loop behind `write_all` and the buffering `WriteHandle`. Small writes collect in
 * a vector up to the capacity; `flush_buffer` drains the vector through repeated inner writes;
 * writes at least as large as the capacity bypass it. `terminate` drains, flushes, terminates and
 * then drops the inner writer, after which any use asserts. `panicked_` stays set if an inner call
 * throws, so release skips writing into that writer.
 */
#include "engine/directory/terminating_writer.h"

#include <utility>

#include "engine/common/panic.h"

namespace vantrel {

IoResult<void> TerminatingWriter::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      // An interrupted call took nothing, so the same bytes are retried.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return IoFail(n.error());
    }
    // A write taking zero bytes would otherwise loop forever.
    if (*n == 0) {
      return IoFail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes = bytes.subspan(*n);
  }
  return {};
}

WriteHandle::WriteHandle(std::unique_ptr<TerminatingWriter> inner, size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

WriteHandle::WriteHandle(WriteHandle&& other) noexcept
    : inner_(std::move(other.inner_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      panicked_(other.panicked_) {
  // Emptying the moved-from buffer keeps its release from writing anything.
  other.buffer_.clear();
}

WriteHandle& WriteHandle::operator=(WriteHandle&& other) noexcept {
  if (this != &other) {
    // The current writer's buffer is written out before the writer is replaced.
    release();
    inner_ = std::move(other.inner_);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    panicked_ = other.panicked_;
    other.buffer_.clear();
  }
  return *this;
}

WriteHandle::~WriteHandle() { release(); }

void WriteHandle::release() noexcept {
  if (inner_ && !panicked_ && !buffer_.empty()) {
    try {
      (void)flush_buffer();
    } catch (...) {
      // Releasing must not throw; the file stays unfinished either way.
    }
  }
  inner_.reset();
  buffer_.clear();
}

TerminatingWriter& WriteHandle::inner() {
  VANTREL_ASSERT(inner_ != nullptr, "WriteHandle used after terminate");
  return *inner_;
}

IoResult<void> WriteHandle::flush_buffer() {
  size_t written = 0;
  IoResult<void> result;
  // If an inner write throws, the flag stays set and release will not touch the writer again.
  panicked_ = true;
  while (written < buffer_.size()) {
    auto n = inner().write(std::span<const uint8_t>(buffer_).subspan(written));
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      result = IoFail(n.error());
      break;
    }
    if (*n == 0) {
      result = IoFail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
      break;
    }
    written += *n;
  }
  panicked_ = false;
  // Only bytes already taken leave the buffer. With 10 bytes buffered and a failure after 4, the
  // remaining 6 stay for a later retry.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return result;
}

IoResult<size_t> WriteHandle::write(std::span<const uint8_t> bytes) {
  inner();  // refuses use after terminate
  // Example with capacity 16: 10 buffered plus 10 new is 20 > 16, so the buffer goes out first.
  if (buffer_.size() + bytes.size() > capacity_) {
    auto r = flush_buffer();
    if (!r) return IoFail(r.error());
  }
  // Example with capacity 16: a 50-byte write goes straight to the inner writer, which may take
  // fewer bytes.
  if (bytes.size() >= capacity_) {
    panicked_ = true;
    auto n = inner().write(bytes);
    panicked_ = false;
    return n;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

IoResult<void> WriteHandle::write_all(std::span<const uint8_t> bytes) {
  inner();  // refuses use after terminate
  if (buffer_.size() + bytes.size() > capacity_) {
    auto r = flush_buffer();
    if (!r) return r;
  }
  if (bytes.size() >= capacity_) {
    panicked_ = true;
    auto r = inner().write_all(bytes);
    panicked_ = false;
    return r;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> WriteHandle::flush() {
  auto r = flush_buffer();
  if (!r) return r;
  return inner().flush();
}

IoResult<void> WriteHandle::terminate() {
  auto r = flush_buffer();
  if (!r) return r;
  r = inner().flush();
  if (!r) return r;
  r = inner().terminate();
  if (!r) return r;
  // Dropping the writer marks the handle terminated; `inner()` refuses any later call.
  inner_.reset();
  return {};
}

std::unique_ptr<TerminatingWriter> WriteHandle::into_inner() && {
  // Bytes still buffered would be lost with the handle, so the buffer must be empty.
  VANTREL_ASSERT(buffer_.empty(), "buffer should be empty");
  return std::move(inner_);
}

}  // namespace vantrel
