// The engine's result type: a value or a `VantrelError`.
#pragma once

#include <tl/expected.hpp>
#include <type_traits>

#include "engine/core/vantrel_error.h"

namespace vantrel {

template <class T>
using Result = tl::expected<T, VantrelError>;

inline tl::unexpected<VantrelError> Error(VantrelError e) {
  return tl::unexpected<VantrelError>(std::move(e));
}

// Propagates an error of an expression whose value is not needed.
#define VANTREL_TRY(expr)                                                                    \
  do {                                                                                       \
    auto vantrel_try_result_ = (expr);                                                       \
    if (!vantrel_try_result_) return tl::unexpected(std::move(vantrel_try_result_.error())); \
  } while (0)

}  // namespace vantrel

namespace vantrel {

// An I/O result as an engine result: the I/O error becomes `VantrelError::Io`.
template <class T>
Result<T> from_io(IoResult<T> r) {
  if (!r) return Error(VantrelError::io(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace vantrel
