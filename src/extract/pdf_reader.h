// PDF text through poppler: the whole file loaded from memory, opened with the empty password.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace folioscan {

// The text of every page, or the error text. A document the empty password does not unlock is
// an error, never empty text.
tl::expected<std::string, std::string> extract_pdf_text(const std::filesystem::path& path);

}  // namespace folioscan
