// Unicode white space (the White_Space property) for texts that reach the engine from users and
// documents: query phrases and the stored text that snippets are cut from are trimmed of it.
// Bytes that are not well-formed UTF-8 are never white space, so trimming stops at them.
#pragma once

#include <string_view>

namespace vantrel {

// Whether `cp` has the Unicode White_Space property.
constexpr bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// `text` without its leading and trailing white space; a view into `text`.
std::string_view trim_whitespace(std::string_view text);

}  // namespace vantrel
