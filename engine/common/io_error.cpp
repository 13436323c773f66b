/*
 * Builds and prints IoError values. from_errno maps an errno code to a kind and keeps the system's
 * message for it, while custom holds a kind and a text with no code. display and debug render
 * either form, and the kind names come from io_error_kind_name.
 */
#include "engine/common/io_error.h"

#include <cerrno>
#include <cstring>

#include "engine/common/texts.h"

namespace vantrel {
namespace {

// Only the listed codes get their own kind; every other code becomes Other, so InvalidData,
// WriteZero and UnexpectedEof never come from an errno.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK equals EAGAIN, so both map to WouldBlock.
    case EWOULDBLOCK:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only when `kind` holds a value outside the enum.
  return "Other";
}

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be `buf`.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The message is copied into the Repr's string while buf is still in scope.
  return IoError(std::make_shared<const Repr>(Repr{kind_of_errno(code), code, msg}));
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(std::make_shared<const Repr>(Repr{kind, std::nullopt, std::move(message)}));
}

std::string IoError::display() const {
  // Only OS errors carry a code; a custom error prints its message alone, as unexpected_eof's
  // "failed to fill whole buffer" does.
  if (repr_->os_code) return repr_->message + " (os error " + std::to_string(*repr_->os_code) + ")";
  return repr_->message;
}

std::string IoError::debug() const {
  if (repr_->os_code) {
    return "Os { code: " + std::to_string(*repr_->os_code) +
           ", kind: " + io_error_kind_name(repr_->kind) +
           ", message: " + debug_quote(repr_->message) + " }";
  }
  // Custom errors show no code, only the kind and the quoted message.
  return std::string("Custom { kind: ") + io_error_kind_name(repr_->kind) +
         ", error: " + debug_quote(repr_->message) + " }";
}

}  // namespace vantrel
