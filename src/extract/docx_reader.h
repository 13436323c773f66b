// Word (docx) text: the character data of the text elements of the main document part, the runs
// joined as written, references decoded; paragraph ends, tabs and line breaks are white space, a
// non-breaking hyphen is "-". Elements are known by namespace and local name, whatever prefix
// the writer chose. Deleted text, field codes and the old place of moved text are left out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

ExtractResult<std::string> extract_docx_text(const std::filesystem::path& path);
// The same, drawing on the limits' text budget and looking at their stop request as it goes.
ExtractResult<std::string> extract_docx_text(const std::filesystem::path& path,
                                             ExtractLimits& limits);

// The walk over "word/document.xml" alone; an XML error is `Message` with the reader's text.
ExtractResult<std::string> docx_body_text(std::string_view document_xml);
ExtractResult<std::string> docx_body_text(std::string_view document_xml, ExtractLimits& limits);

}  // namespace folioscan
