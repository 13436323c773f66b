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

template <class T>
inline void append_le(T v, std::vector<uint8_t>& out) {
  uint8_t b[sizeof(T)];
  write_le(v, b);
  out.insert(out.end(), b, b + sizeof(T));
}

template <class T>
inline void append_be(T v, std::vector<uint8_t>& out) {
  uint8_t b[sizeof(T)];
  write_be(v, b);
  out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace vantrel
