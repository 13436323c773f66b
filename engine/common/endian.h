// Little- and big-endian integer helpers. File formats are little-endian; terms are big-endian
// so that byte order equals numeric order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel {

template <class T>
inline T read_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
inline T read_be(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <class T>
inline void write_le(T v, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
inline void write_be(T v, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

// Appends grow the vector first and write in place: g++ 12 at -O2 misreads an insert from a
// small local array as an out-of-bounds copy (-Warray-bounds).
template <class T>
inline void append_le(T v, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  write_le(v, out.data() + at);
}

template <class T>
inline void append_be(T v, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  write_be(v, out.data() + at);
}

}  // namespace vantrel
