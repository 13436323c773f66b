// The I/O error of the engine's byte sources, files and directories. An operating-system error
// (errno) or a custom error of a kind with a message, held behind a shared pointer so that error
// values are cheap to copy and can move between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace vantrel {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's debug name ("NotFound", "InvalidData", ...).
const char* io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // From an errno value; the kind is derived from the code.
  static IoError from_errno(int code);
  // From the current errno.
  static IoError last_os_error();
  static IoError custom(IoErrorKind kind, std::string message);
  // The two errors readers of damaged or short input report.
  static IoError invalid_data(std::string message) {
    return custom(IoErrorKind::InvalidData, std::move(message));
  }
  static IoError unexpected_eof() {
    return custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }

  IoErrorKind kind() const { return repr_->kind; }
  std::optional<int> os_code() const { return repr_->os_code; }
  // The OS message for an OS error, the custom message otherwise.
  const std::string& message() const { return repr_->message; }

  // "No such file or directory (os error 2)" or the custom message.
  std::string display() const;
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }" or
  // "Custom { kind: InvalidData, error: \"...\" }".
  std::string debug() const;

 private:
  struct Repr {
    IoErrorKind kind;
    std::optional<int> os_code;
    std::string message;
  };
  explicit IoError(std::shared_ptr<const Repr> repr) : repr_(std::move(repr)) {}
  std::shared_ptr<const Repr> repr_;
};

template <class T>
using IoResult = tl::expected<T, IoError>;

inline tl::unexpected<IoError> IoFail(IoError e) { return tl::unexpected<IoError>(std::move(e)); }

}  // namespace vantrel
