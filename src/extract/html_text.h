// Plain text of a web page: the words a browser shows, with runs of white space joined into
// single spaces. The whole page is parsed at once by libxml2's forgiving HTML parser, so that
// references are decoded, a '<' that opens no tag stays text, the content of script, style,
// template, comments and other markup declarations (`<!...>`) stays out, text after the page's
// end tag is still shown, and block elements and line breaks separate words while inline
// elements (a bold part of a word) do not.
#pragma once

#include <string>
#include <string_view>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

// The shown text of a whole page in memory. The parse looks at the limits' stop request as it
// goes and draws the text it adds from their budget; bytes that are not UTF-8 are an `Io` error,
// as for any text file. A page with a start tag of so many attributes that the parser, which
// cannot be interrupted inside a tag, could outlast the time left is `TimedOut` unparsed.
ExtractResult<std::string> html_page_text(std::string_view html, ExtractLimits& limits);

// The text as libxml2 alone gives it, without the runs the reader takes past the parser (where
// the parser would format an error at every step): for tests that hold those runs to the
// parser's own reading of them.
ExtractResult<std::string> html_page_text_parser_only(std::string_view html, ExtractLimits& limits);

// Appends `text` to `out`, a run of Unicode white space becoming one space, none at the start of
// `out`; `pending_space` carries a run that ended a previous call and is resolved by the next
// word (so nothing trails).
void append_joined(std::string& out, std::string_view text, bool& pending_space);

}  // namespace folioscan
