// PDF text through poppler: the whole file loaded from memory, opened with the empty password.
#pragma once

#include <filesystem>
#include <string>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

// The text of every page that can be read, one line break between pages. A page that poppler
// cannot build is left out; `Message` when the document cannot be opened, the empty password
// does not unlock it (never empty text), or none of its pages can be read. Between pages the
// text is charged to `limits` and the stop request is looked at.
ExtractResult<std::string> extract_pdf_text(const std::filesystem::path& path,
                                            ExtractLimits& limits);

}  // namespace folioscan
