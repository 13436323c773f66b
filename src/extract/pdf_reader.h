// PDF text through poppler's document core: the whole file loaded from memory, opened with the
// empty password, each page's text from poppler's plain-text output.
#pragma once

#include <filesystem>
#include <string>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

// The text of every page that can be read, one line break between pages. A page that poppler
// cannot build is left out; `Message` when the document cannot be opened, the empty password
// does not unlock it (never empty text), or none of its pages can be read. Between pages the
// text is charged to `limits`; `limits.check_stop` is asked before each page and, while the
// document and its pages are read, every few bytes and every few drawing operators: its
// `Stopped` or `TimedOut` ends the reading there.
ExtractResult<std::string> extract_pdf_text(const std::filesystem::path& path,
                                            ExtractLimits& limits);

}  // namespace folioscan
