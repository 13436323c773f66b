// Trimming of Unicode white space.
#include "engine/common/whitespace.h"

#include "engine/common/utf8.h"

namespace vantrel {

namespace {

// The byte length of the white-space character that ends `text`, or 0. Every white-space
// character is at most 3 bytes long; a lead byte is never a continuation byte, so a sequence
// that decodes in full at size - n is the last character.
size_t trailing_whitespace_len(std::string_view text) {
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    utf8::Decoded d = utf8::decode(text, text.size() - n);
    if (d.valid && d.len == n) return is_unicode_whitespace(d.code_point) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    utf8::Decoded d = utf8::decode(text, start);
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    start += d.len;
  }
  text.remove_prefix(start);
  while (size_t n = trailing_whitespace_len(text)) text.remove_suffix(n);
  return text;
}

}  // namespace vantrel
