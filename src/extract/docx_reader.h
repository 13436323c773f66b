// Word (docx) text: the character data of the text elements of the main document part, each run
// followed by one space.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/extract/extract_error.h"

namespace folioscan {

ExtractResult<std::string> extract_docx_text(const std::filesystem::path& path);

// The walk over "word/document.xml" alone; the error is the XML reader's text.
tl::expected<std::string, std::string> docx_body_text(std::string_view document_xml);

}  // namespace folioscan
