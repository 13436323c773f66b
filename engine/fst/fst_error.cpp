// Texts of the transducer's errors.
#include <fmt/format.h>

#include "engine/common/utf8.h"
#include "engine/fst/fst.h"

namespace vantrel {

// Both numbers are kept only so that `display` can print them; the builder is not involved in this
// kind.
FstError FstError::version(uint64_t expected, uint64_t got) {
  FstError e(Kind::Version);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

// A format error carries no data; its text is fixed.
FstError FstError::format() { return FstError(Kind::Format); }

// The key is taken by value and moved in, so a caller that passes a temporary pays for no copy.
FstError FstError::duplicate_key(std::vector<uint8_t> key) {
  FstError e(Kind::DuplicateKey);
  e.key_ = std::move(key);
  return e;
}

// The new key goes into `key_`, the same field a duplicate uses, and the earlier key into
// `previous_`. `display` prints the new key first.
FstError FstError::out_of_order(std::vector<uint8_t> previous, std::vector<uint8_t> got) {
  FstError e(Kind::OutOfOrder);
  e.previous_ = std::move(previous);
  e.key_ = std::move(got);
  return e;
}

// Gives the key as text when its bytes are valid UTF-8; otherwise it lists the decimal byte
// values. For example, {0xFF, 0x01} fails the UTF-8 check and becomes "[255, 1]", which is what
// the tests expect.
std::string fst_key_text(std::span<const uint8_t> key) {
  std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  if (utf8::is_valid(text)) return std::string(text);
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  out += "]";
  return out;
}

std::string FstError::display() const {
  switch (kind_) {
    case Kind::Version:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The bytes are either not a transducer or were written by an incompatible version of "
          "the transducer code. Use the version of that code that wrote them, or build the "
          "transducer again.",
          expected_, got_);
    case Kind::Format:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::DuplicateKey:
      return fmt::format("Error inserting duplicate key: {}.", fst_key_text(key_));
    case Kind::OutOfOrder:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          fst_key_text(key_), fst_key_text(previous_));
  }
  // Reached only for a kind that the switch does not handle.
  return {};
}

// Errors found while opening or reading (Format, Version) become InvalidData; key-order errors
// from the builder become Other. In both cases the message is the `display` text.
IoError FstError::to_io_error() const {
  bool damaged = kind_ == Kind::Format || kind_ == Kind::Version;
  return IoError::custom(damaged ? IoErrorKind::InvalidData : IoErrorKind::Other, display());
}

// Shows only the inner error's text, without saying whether it came from the transducer or from
// I/O.
std::string FstOrIoError::display() const { return is_fst() ? fst().display() : io().display(); }

// Wraps the text in "Fst(...)" or "Io(...)", for example "Fst(Error inserting duplicate key: c.)".
std::string FstOrIoError::debug() const {
  return is_fst() ? "Fst(" + fst().display() + ")" : "Io(" + io().display() + ")";
}

// Unlike `FstError::to_io_error`, every transducer error becomes Other here, including Format and
// Version. I/O errors are passed through as they are.
IoError FstOrIoError::to_io_error() const {
  return is_fst() ? IoError::custom(IoErrorKind::Other, fst().display()) : io();
}

}  // namespace vantrel
