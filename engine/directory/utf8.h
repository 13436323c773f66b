// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF), for the
// places where the storage layer must tell text from bytes: meta-file lines and managed paths.
#pragma once

#include <string_view>

namespace vantrel {

bool is_valid_utf8(std::string_view bytes);

}  // namespace vantrel
