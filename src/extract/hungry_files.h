// Files for the tests of the reader's memory bound: a few kilobytes to a few megabytes on disk that
// ask a document library, or our own readers, for gigabytes. The large parts are compressed as
// they are made and never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace folioscan::testing {

// Hands out bytes in pieces.
using ByteSink = std::function<void(std::string_view)>;
using ByteSource = std::function<void(const ByteSink&)>;

// `head`, `count` copies of `unit`, then `tail`.
ByteSource repeated(std::string head, std::string unit, uint64_t count, std::string tail);

// The objects of a PDF whose `pages` pages in Helvetica all draw one content stream, compressed
// (the catalog first), and the file they make.
std::vector<std::string> pages_drawing_objects(const ByteSource& content, int pages = 1);
std::string pdf_pages_drawing(const ByteSource& content, int pages = 1);

// `glyphs` letters drawn one by one at the same spot: each overlaps the one before, so each is a
// word of its own to poppler's text page, about a kilobyte apiece.
ByteSource glyphs_at_one_spot(uint64_t glyphs);
inline constexpr uint64_t kGlyphOpBytes = std::string_view("1 0 0 1 100 100 Tm (a) Tj\n").size();

// `count` elements opened and never closed: the reader keeps a name per open element.
ByteSource nested_elements(uint64_t count);

// A root element declaring `count` namespace prefixes, all different, then one paragraph.
ByteSource many_prefixes(uint64_t count);

// A Word file whose main part is `document`.
std::string docx_of(ByteSource document);

// A workbook of one sheet whose parts are `shared_strings` and `sheet`.
std::string xlsx_of(ByteSource shared_strings, ByteSource sheet);

// `objects` (the first is the root), then a cross-reference section that claims 2^25 - 1 objects
// and lists none of them: poppler makes an entry for each, about 1.3 GiB, which the reader's limit
// leaves room for, and then finds the objects by scanning the file.
std::string pdf_claiming_objects(const std::vector<std::string>& objects);

}  // namespace folioscan::testing
