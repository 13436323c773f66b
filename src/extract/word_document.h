// Legacy Word (Word 97-2003 binary) documents: the main text through the file information
// block and the piece table, then rendered as plain text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace folioscan {

class WordDocument {
 public:
  // The main document text as Word stores it: UTF-16 units with Word's control characters
  // (paragraph marks, cell marks, field delimiters) still in place.
  explicit WordDocument(std::vector<uint16_t> text) : text_(std::move(text)) {}

  const std::vector<uint16_t>& raw_text() const { return text_; }

  // Paragraphs and breaks as line breaks, cells as tabs, field codes dropped (their results
  // kept), other control characters dropped.
  std::string plain_text() const;

 private:
  std::vector<uint16_t> text_;
};

// Parses a compound file holding a Word document. Errors are texts; an encrypted document's
// error says "encrypted".
tl::expected<WordDocument, std::string> parse_word_document(std::vector<uint8_t> file_bytes);
tl::expected<WordDocument, std::string> parse_word_document(const std::filesystem::path& path);

}  // namespace folioscan
