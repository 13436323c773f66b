// PDF text through poppler's document core: the whole file loaded from memory, opened with the
// empty password, each page's text from poppler's plain-text output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "src/extract/extract_error.h"
#include "src/extract/extract_limits.h"

namespace folioscan {

// The most words a PDF page may have to be laid out. Laying a page out is one call of poppler
// that nothing can interrupt, and on the costliest shapes (letters strewn at random angles, words
// in four rotations, grids of letters) it takes a few seconds at this size on an x86 server core
// and grows like words^2.5 beyond it (bench/pdf_layout_bench); the densest real pages seen have
// under 4,000 words.
inline constexpr std::size_t kMaxLaidOutPdfPageWords = 6'000;

// The text of every page that can be read, one line break between pages. A page's text is laid
// out as on paper; a page of more than `kMaxLaidOutPdfPageWords` words, or one whose layout
// could outlast the time left, gives its words in the order the page draws them instead. A page
// that poppler cannot build is left out; `Message` when the document cannot be opened, the
// empty password does not unlock it (never empty text), or none of its pages can be read.
// Between pages the text is charged to `limits`; `limits.check_stop` is asked before each page
// and, while the document and its pages are read, every few bytes and every few drawing
// operators: its `Stopped` or `TimedOut` ends the reading there. So a stop request waits at most
// for the layout of one page under the ceiling, and a file fails for its time only with the
// budget's own reason. On the costliest pages that wait is seconds, and it depends on poppler:
// a stop asked half a second into a page of 6,000 words in four rotations or of letters strewn
// at all angles was answered after 1.1 to 2.6 s with poppler 22.12 and 1.8 to 5.2 s with 25.03
// on an x86 server core, the most on a busy machine (bench/pdf_layout_bench, BM_StopRequest).
ExtractResult<std::string> extract_pdf_text(const std::filesystem::path& path,
                                            ExtractLimits& limits);

}  // namespace folioscan
