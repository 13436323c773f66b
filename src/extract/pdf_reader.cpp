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

ExtractResult<std::string> extract_pdf_text(const std::filesystem::path& path,
                                            ExtractLimits& limits) {
  auto fail = [](std::string text) { return tl::unexpected(ExtractError::msg(std::move(text))); };
  silence_poppler();
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(ExtractError::msg(bytes.error().message));
  if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("file too large for the PDF reader");
  }
  // poppler reads from the buffer for the document's whole life; `bytes` outlives `document`.
  std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
      bytes->data(), static_cast<int>(bytes->size()), std::string(), std::string()));
  if (!document) return fail("not a readable PDF document");
  if (document->is_locked()) return fail("the PDF document is encrypted and needs a password");
  std::string text;
  const int pages = document->pages();
  int read = 0;
  for (int i = 0; i < pages; ++i) {
    if (auto go_on = limits.check_stop(); !go_on) return tl::unexpected(go_on.error());
    // Only the page's text outlives this iteration, never the page object.
    poppler::byte_array utf8;
    {
      std::unique_ptr<poppler::page> page(document->create_page(i));
      if (!page) continue;  // a damaged page costs its own text only
      utf8 = page->text().to_utf8();
    }
    const std::size_t separator = read > 0 ? 1 : 0;
    if (auto fits = limits.charge(separator + utf8.size()); !fits) {
      return tl::unexpected(fits.error());
    }
    if (separator) text.push_back('\n');
    text.append(utf8.data(), utf8.size());
    ++read;
  }
  if (pages > 0 && read == 0) return fail("no page of the PDF document can be read");
  return text;
}

}  // namespace folioscan
