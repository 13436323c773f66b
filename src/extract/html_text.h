// Plain text of a web page: the words a browser shows, with runs of white space joined into
// single spaces. The page is parsed by libxml2's forgiving HTML parser, fed in pieces, so that
// references are decoded, a '<' that opens no tag stays text, the content of script, style,
// template and comments stays out, and block elements and line breaks separate words while
// inline elements (a bold part of a word) do not.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

// The shown text of a page that comes in pieces (cut anywhere, inside a character too). Every
// piece looks at the limits' stop request first and draws the text it adds from their budget;
// bytes that are not UTF-8 are an `Io` error, as for any text file.
class HtmlText {
 public:
  explicit HtmlText(ExtractLimits& limits);
  ~HtmlText();
  HtmlText(const HtmlText&) = delete;
  HtmlText& operator=(const HtmlText&) = delete;

  // Room for the text of a page of `page_size` bytes, which bounds it.
  void reserve(std::size_t page_size);
  ExtractResult<void> feed(std::string_view piece);
  // The text, once the whole page was fed.
  ExtractResult<std::string> finish();

 private:
  struct State;
  ExtractResult<void> parse(std::string_view bytes, bool last);

  ExtractLimits& limits_;
  std::unique_ptr<State> state_;
};

// The shown text of a whole page in memory, fed in pieces.
ExtractResult<std::string> html_page_text(std::string_view html, ExtractLimits& limits);

// Appends `text` to `out`, a run of Unicode white space becoming one space, none at the start of
// `out`; `pending_space` carries a run that ended a previous call and is resolved by the next
// word (so nothing trails).
void append_joined(std::string& out, std::string_view text, bool& pending_space);

}  // namespace folioscan
