// Legacy Word (Word 97-2003 binary) documents: the main text through the file information
// block and the piece table, then rendered as plain text. Extraction asks the limits' stop
// request and time budget between the steps and inside the loops over the text, and charges
// the text to their budget as it is rendered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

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
  // The same, drawing on the limits' text budget and looking at their stop request as it goes.
  ExtractResult<std::string> plain_text(ExtractLimits& limits) const;

 private:
  ExtractResult<std::string> render(ExtractLimits* limits) const;

  std::vector<uint16_t> text_;
};

// Parses a compound file holding a Word document. Errors are texts; an encrypted document's
// error says "encrypted".
tl::expected<WordDocument, std::string> parse_word_document(std::vector<uint8_t> file_bytes);
tl::expected<WordDocument, std::string> parse_word_document(const std::filesystem::path& path);

// The plain text of a Word document file: `Encrypted` for an encrypted document, `Stopped` or
// `TimedOut` from the limits, `Io` when the file cannot be read, `Message` with the reader's
// text when it is damaged or not a Word 97 document.
ExtractResult<std::string> extract_doc_text(const std::filesystem::path& path,
                                            ExtractLimits& limits);

}  // namespace folioscan
