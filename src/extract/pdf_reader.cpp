// PDF text through poppler.
#include "src/extract/pdf_reader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "src/extract/file_bytes.h"

namespace folioscan {

namespace {

void silence_poppler() {
  // poppler prints parse complaints to stderr by default; extraction reports nothing itself.
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

tl::expected<std::string, std::string> extract_pdf_text(const std::filesystem::path& path) {
  silence_poppler();
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(bytes.error().message);
  if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    return tl::unexpected(std::string("file too large for the PDF reader"));
  }
  // poppler reads from the buffer for the document's whole life; `bytes` outlives `document`.
  std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
      bytes->data(), static_cast<int>(bytes->size()), std::string(), std::string()));
  if (!document) return tl::unexpected(std::string("not a readable PDF document"));
  if (document->is_locked()) {
    return tl::unexpected(std::string("the PDF document is encrypted and needs a password"));
  }
  std::string text;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return tl::unexpected("cannot read page " + std::to_string(i + 1));
    poppler::byte_array utf8 = page->text().to_utf8();
    if (i > 0) text.push_back('\n');
    text.append(utf8.data(), utf8.size());
  }
  return text;
}

}  // namespace folioscan
