// Plain text of a web page: the words a browser shows, with runs of white space joined into
// single spaces. The whole page is parsed at once by libxml2's forgiving HTML parser, so that
// references are decoded, a '<' that opens no tag stays text, the content of script, style,
// template, comments and other markup declarations (`<!...>`) stays out, text after the page's
// end tag is still shown, and block elements and line breaks separate words while inline
// elements (a bold part of a word) do not.
//
// What the reader takes from libxml2 beyond its interface, verified with 2.9.14 only, and used
// only when the library the process runs with says it is that version (`xmlParserVersion`, read
// at run time: 2.9 to 2.13 are all libxml2.so.2, so a build on 2.9.14 can meet a later one):
//  - A callback may move the parser's input cursor: past a `<!...>` declaration (the parser has
//    reported its '<' as text with the cursor still on it), past runs of references and bare
//    '&' it would report an error for at every step, past end tags of elements that are not open.
//  - A halted parser's input may be pointed at bytes of our own, as 2.9.14's halt frees the
//    input and leaves it on an empty string that a loop may still step over.
//  - A '<' or '&' that is itself comes as a literal of the parser's, where a decoded `&lt;` or
//    `&amp;` comes in a buffer of the moment: the string's address tells them apart.
//  - The texts of its errors: a character reference of no character, an end tag of an element
//    that is not open, a start tag cut before its '>'.
//  - Its stack of open elements (`nameTab`, `nameNr`), and one address per element name within
//    a parse.
//  - Its reading of markup, for the start-tag pre-scan (html_tag_scan.h).
// On any other version the page is parsed through the interface alone: the page is handed over
// a few KB at a time through a read callback, which looks at the stop request and the budget
// before each piece (the parser asks for the next piece as it reads, inside a long tag or a run
// of mistakes it reports nothing for as well), and its events are taken as they come; the
// parser is never halted from a callback. The limits and the pre-scan hold as below, the
// pre-scan reading markup as 2.9.14 does (where a version reads it otherwise, the pieces still
// bound the parse). Such a parse reads pages of many mistakes slower, and the versions differ
// in corners: from 2.10 `<![if ...]>`-style declarations are hidden as here, 2.9.14 shows them
// as text; a value holding a run of thousands of `&#` without digits ends where a piece does.
#pragma once

#include <string>
#include <string_view>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

// The shown text of a whole page in memory. The parse looks at the limits' stop request as it
// goes and draws the text it adds from their budget; bytes that are not UTF-8 are an `Io` error,
// as for any text file. A NUL byte reads as a space. A page with a start tag of so many
// attributes, or start tags of so many in all, that the parser, which cannot be interrupted
// inside a tag, could outlast the time left is `TimedOut` unparsed; so is a page with a tag
// that could hold the parser longer than `kMostStartTagTime`, whatever the time left.
ExtractResult<std::string> html_page_text(std::string_view html, ExtractLimits& limits);

// The text as libxml2 alone gives it, without the runs the reader takes past the parser (where
// the parser would format an error at every step): for tests that hold those runs to the
// parser's own reading of them.
ExtractResult<std::string> html_page_text_parser_only(std::string_view html, ExtractLimits& limits);

// The text as the parser gives it through its interface alone, as on a version of libxml2 the
// reader was not verified with (there, the two above read this way too).
ExtractResult<std::string> html_page_text_plain(std::string_view html, ExtractLimits& limits);

// Whether the reader uses libxml2's internals listed above: the library it runs with is the
// version they were verified with.
bool html_reader_uses_libxml2_internals();

// Appends `text` to `out`, a run of Unicode white space becoming one space, none at the start of
// `out`; `pending_space` carries a run that ended a previous call and is resolved by the next
// word (so nothing trails).
void append_joined(std::string& out, std::string_view text, bool& pending_space);

}  // namespace folioscan
