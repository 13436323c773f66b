// The failure value inside text extraction. Readers return it in place of their text; the
// dispatch turns it into an outcome, so it never leaves the extraction library.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace folioscan {

struct ExtractError {
  enum class Kind {
    Unsupported,  // no usable extension, or not one of the nine
    Encrypted,    // the legacy Word reader refused an encrypted document
    Io,           // a file or archive entry could not be read, or is not valid UTF-8
    Message,      // a document reader rejected the content
    Stopped,      // the caller asked to stop before the file was read to its end
    TimedOut,     // the file's time budget ran out before it was read to its end
  };
  Kind kind;
  std::string message;  // the system error, the reader's error text, or why the time ran out

  static ExtractError unsupported() { return {Kind::Unsupported, {}}; }
  static ExtractError encrypted() { return {Kind::Encrypted, {}}; }
  static ExtractError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ExtractError msg(std::string text) { return {Kind::Message, std::move(text)}; }
  static ExtractError stopped() { return {Kind::Stopped, {}}; }
  static ExtractError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
};

template <class T>
using ExtractResult = tl::expected<T, ExtractError>;

}  // namespace folioscan
