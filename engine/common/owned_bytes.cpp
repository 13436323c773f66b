/*
 * Implements the byte views: a vector becomes a shared const owner whose pointer and length the
 * view records, and slicing, splitting and advancing only move that pointer and length while
 * sharing the owner. The little-endian readers consume from the front through advance, and
 * ByteSource's default asynchronous read runs the synchronous read at once.
 */
#include "engine/common/owned_bytes.h"

#include <fmt/format.h>

#include "engine/common/endian.h"
#include "engine/common/panic.h"

namespace vantrel {

SharedBytes SharedBytes::from_vector(std::vector<uint8_t> bytes) {
  // Pointer and length are taken after the vector has moved into a const owner, so they stay valid
  // for as long as any view holds that owner.
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const uint8_t* data = owner->data();
  size_t len = owner->size();
  return SharedBytes(std::move(owner), data, len);
}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  return from_vector(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
  return from_vector(std::vector<uint8_t>(text.begin(), text.end()));
}

SharedBytes SharedBytes::slice(size_t from, size_t to) const {
  // Checking from > to first keeps to - from from wrapping, and from == to == len_ gives an empty
  // view. Example: slice(2, 5) of 8 bytes is the 3 bytes at data_ + 2.
  if (from > to || to > len_) {
    panic(fmt::format("range {}..{} out of bounds for bytes of length {}", from, to, len_));
  }
  return SharedBytes(owner_, data_ + from, to - from);
}

std::pair<SharedBytes, SharedBytes> SharedBytes::split(size_t n) const {
  return {slice(0, n), slice(n, len_)};
}

void SharedBytes::advance(size_t n) {
  if (n > len_) panic(fmt::format("cannot advance {} bytes past a length of {}", n, len_));
  data_ += n;
  len_ -= n;
}

namespace {

template <class T>
IoResult<T> read_front(SharedBytes& bytes) {
  // The length is checked before anything is read, so a short buffer is left unconsumed.
  if (bytes.len() < sizeof(T)) {
    return IoFail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  T v = read_le<T>(bytes.data());
  bytes.advance(sizeof(T));
  return v;
}

}  // namespace

IoResult<uint8_t> SharedBytes::read_u8() { return read_front<uint8_t>(*this); }
IoResult<uint32_t> SharedBytes::read_u32() { return read_front<uint32_t>(*this); }
IoResult<uint64_t> SharedBytes::read_u64() { return read_front<uint64_t>(*this); }

std::string SharedBytes::debug() const {
  std::string out = "SharedBytes([";
  size_t shown = len_ < 10 ? len_ : 10;
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(data_[i]);
  }
  if (shown < len_) out += ", ..";
  out += "], len=" + std::to_string(len_) + ")";
  return out;
}

std::future<IoResult<SharedBytes>> ByteSource::read_range_async(size_t from, size_t to) const {
  std::promise<IoResult<SharedBytes>> promise;
  // The read runs on the caller's thread, so the returned future is already ready.
  promise.set_value(read_range(from, to));
  return promise.get_future();
}

}  // namespace vantrel
