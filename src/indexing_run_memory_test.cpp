// The indexing run and files that would make their reader take more memory than it may have: a
// few kilobytes can ask a document library for gigabytes. Each such file is skipped as unreadable
// with the reason that names memory, and the reader that the next file gets has its memory back:
// the small files between them and a large text after them are indexed. The files are made here,
// each the smallest of its shape that still needs more than the reader's limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/extract/reader_memory.h"
#include "src/extract/test_files.h"
#include "src/folder_registry.h"
#include "src/index_model_test_support.h"
#include "src/indexing_run.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::IndexingTest;
using test_support::put_file;
using test_support::summary_json;

// Hands out bytes in pieces, so that a part of hundreds of megabytes is compressed as it is made
// and never held whole.
using ByteSink = std::function<void(std::string_view)>;
using ByteSource = std::function<void(const ByteSink&)>;

// `head`, `count` copies of `unit`, then `tail`.
ByteSource repeated(std::string head, std::string unit, uint64_t count, std::string tail) {
  return [=](const ByteSink& sink) {
    sink(head);
    std::string block;
    for (int i = 0; i < 4096; ++i) block += unit;
    for (uint64_t left = count; left > 0;) {
      const uint64_t copies = std::min<uint64_t>(left, 4096);
      sink(std::string_view(block).substr(0, copies * unit.size()));
      left -= copies;
    }
    sink(tail);
  };
}

struct Deflated {
  std::string bytes;
  uint32_t crc = 0;
  uint64_t size = 0;  // before compression
};

// `source` compressed, in zlib's wrapper for a PDF stream or raw for a ZIP entry.
Deflated deflate_source(const ByteSource& source, bool raw) {
  Deflated out;
  out.crc = static_cast<uint32_t>(::crc32(0, nullptr, 0));
  z_stream z{};
  EXPECT_EQ(::deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  char buffer[1 << 16];
  auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      ::deflate(&z, flush);
      out.bytes.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  source([&](std::string_view piece) {
    out.crc = static_cast<uint32_t>(::crc32(out.crc, reinterpret_cast<const Bytef*>(piece.data()),
                                            static_cast<uInt>(piece.size())));
    out.size += piece.size();
    pump(piece, Z_NO_FLUSH);
  });
  pump({}, Z_FINISH);
  ::deflateEnd(&z);
  return out;
}

template <class T>
void put_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A ZIP archive of deflated entries.
std::string zip_of(const std::vector<std::pair<std::string, ByteSource>>& entries) {
  std::string zip, directory;
  for (const auto& [name, source] : entries) {
    const Deflated entry = deflate_source(source, /*raw=*/true);
    auto common = [&](std::string& out) {
      put_le<uint16_t>(out, 20);  // version needed
      put_le<uint16_t>(out, 0);   // flags
      put_le<uint16_t>(out, 8);   // deflated
      put_le<uint32_t>(out, 0);   // time and date
      put_le<uint32_t>(out, entry.crc);
      put_le<uint32_t>(out, static_cast<uint32_t>(entry.bytes.size()));
      put_le<uint32_t>(out, static_cast<uint32_t>(entry.size));
      put_le<uint16_t>(out, static_cast<uint16_t>(name.size()));
      put_le<uint16_t>(out, 0);  // extra field
    };
    directory += "PK\1\2";
    put_le<uint16_t>(directory, 20);  // made by
    common(directory);
    put_le<uint16_t>(directory, 0);  // comment
    put_le<uint16_t>(directory, 0);  // disk
    put_le<uint16_t>(directory, 0);  // internal attributes
    put_le<uint32_t>(directory, 0);  // external attributes
    put_le<uint32_t>(directory, static_cast<uint32_t>(zip.size()));
    directory += name;
    zip += "PK\3\4";
    common(zip);
    zip += name;
    zip += entry.bytes;
  }
  const std::size_t directory_at = zip.size();
  zip += directory;
  zip += "PK\5\6";
  put_le<uint32_t>(zip, 0);  // disks
  put_le<uint16_t>(zip, static_cast<uint16_t>(entries.size()));
  put_le<uint16_t>(zip, static_cast<uint16_t>(entries.size()));
  put_le<uint32_t>(zip, static_cast<uint32_t>(directory.size()));
  put_le<uint32_t>(zip, static_cast<uint32_t>(directory_at));
  put_le<uint16_t>(zip, 0);  // comment
  return zip;
}

// `pages` pages in Helvetica that all draw one content stream, compressed.
std::string pdf_pages_drawing(const ByteSource& content, int pages = 1) {
  const Deflated stream = deflate_source(content, /*raw=*/false);
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>";
  std::string kids = "3 0 R";
  for (int i = 1; i < pages; ++i) kids += " " + std::to_string(5 + i) + " 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>", page,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.bytes.size()) + " /Filter /FlateDecode >>\nstream\n" +
          stream.bytes + "\nendstream"};
  for (int i = 1; i < pages; ++i) objects.push_back(page);
  return testing::make_pdf_from_objects(objects);
}

// `glyphs` letters drawn one by one at the same spot: each overlaps the one before, so each is a
// word of its own to poppler's text page, about a kilobyte apiece.
ByteSource glyphs_at_one_spot(uint64_t glyphs) {
  return repeated("BT /F1 12 Tf\n", "1 0 0 1 100 100 Tm (a) Tj\n", glyphs, "ET\n");
}
constexpr uint64_t kGlyphOpBytes = std::string_view("1 0 0 1 100 100 Tm (a) Tj\n").size();

// A Word file whose main part is `document`.
std::string docx_of(ByteSource document) { return zip_of({{"word/document.xml", document}}); }

// `count` elements opened and never closed: the reader keeps a name per open element.
ByteSource nested_elements(uint64_t count) { return repeated("", "<a>", count, ""); }

// A root element declaring `count` namespace prefixes, all different, then one paragraph.
ByteSource many_prefixes(uint64_t count) {
  return [count](const ByteSink& sink) {
    sink(R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")");
    constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    constexpr std::string_view kNext =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789-.";
    std::string block;
    // Names in order of length, so that most are as short as they can be.
    uint64_t made = 0;
    for (int length = 1; made < count; ++length) {
      uint64_t of_length = kFirst.size();
      for (int i = 1; i < length; ++i) of_length *= kNext.size();
      for (uint64_t n = 0; n < of_length && made < count; ++n, ++made) {
        std::string name(static_cast<std::size_t>(length), ' ');
        uint64_t rest = n;
        for (int i = length - 1; i > 0; --i, rest /= kNext.size()) {
          name[static_cast<std::size_t>(i)] = kNext[rest % kNext.size()];
        }
        name[0] = kFirst[rest];
        block += " xmlns:" + name + "=\"\"";
        if (block.size() >= (1 << 16)) sink(std::exchange(block, {}));
      }
    }
    sink(block);
    sink("><w:body><w:p><w:r><w:t>after the prefixes</w:t></w:r></w:p></w:body></w:document>");
  };
}

// A workbook of one sheet whose parts are `shared_strings` and `sheet`.
std::string xlsx_of(ByteSource shared_strings, ByteSource sheet) {
  auto text = [](std::string bytes) { return repeated(std::move(bytes), "", 0, ""); };
  return zip_of({
      {"xl/workbook.xml", text(R"(<workbook xmlns:r="http://schemas.openxmlformats.org/)"
                               R"(officeDocument/2006/relationships"><sheets>)"
                               R"(<sheet name="S" r:id="rId1"/></sheets></workbook>)")},
      {"xl/_rels/workbook.xml.rels",
       text(R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
            R"(</Relationships>)")},
      {"xl/sharedStrings.xml", shared_strings},
      {"xl/worksheets/sheet1.xml", sheet},
  });
}

// A cross-reference section that claims 2^25 - 1 objects in a file of two hundred bytes: poppler
// makes an entry for each, about 1.3 GiB, which the reader's limit must leave room for.
std::string pdf_claiming_objects() {
  const std::string head = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  return head +
         "xref\n0 33554431\n0000000000 65535 f \ntrailer\n<< /Size 33554431 /Root 1 0 R >>\n"
         "startxref\n" +
         std::to_string(head.size()) + "\n%%EOF\n";
}

// One line after another, each numbered, to `bytes`.
std::string numbered_lines(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (uint64_t line = 0; text.size() < bytes; ++line) {
    text += "line " + std::to_string(line) + " of the large notes after the hungry files\n";
  }
  return text;
}

struct HungryFile {
  std::string name;
  std::function<std::string()> make;
  // Whether the sanitized build reads it too. There the bound is 3 GiB of resident memory, each
  // shape dies at it twice (the second reader) in tens of seconds, and one shows that the bound is
  // named; a shape that reserves far more than it touches would not even reach it.
  bool in_sanitized_build = false;
};

TEST_F(IndexingTest, FilesThatNeedMoreMemoryThanTheReaderMayHaveAreSkippedAndTheRestIndexed) {
  std::vector<HungryFile> hungry = {
      {"glyphs-at-one-spot.pdf", [] { return pdf_pages_drawing(glyphs_at_one_spot(2'000'000)); },
       /*in_sanitized_build=*/true},
      // Without the limit the reader drew on for minutes; now it ends where the first one does.
      {"gigabyte-stream.pdf",
       [] { return pdf_pages_drawing(glyphs_at_one_spot((uint64_t{1} << 30) / kGlyphOpBytes)); }},
      {"pages-sharing-a-stream.pdf",
       [] {
         return pdf_pages_drawing(glyphs_at_one_spot((uint64_t{64} << 20) / kGlyphOpBytes), 200);
       }},
      // About 110 bytes apiece in poppler's objects: 16 M of them still fit.
      {"array-of-arrays.pdf",
       [] { return pdf_pages_drawing(repeated("[", "[]", uint64_t{32} << 20, "] pop\n")); }},
      // Either part alone passes the limit (the shared strings come first); the two together
      // pass the sanitized bound too.
      {"strings-and-nesting.xlsx",
       [] {
         return xlsx_of(repeated("<sst>", "<si/>", 53'000'000, "</sst>"),
                        nested_elements(89'000'000));
       }},
      // Just past 2^26 open elements, where the list of their names doubles to 2 GiB.
      {"nested.docx", [] { return docx_of(nested_elements((uint64_t{1} << 26) + 100'000)); }},
      {"prefixes.docx", [] { return docx_of(many_prefixes(18'000'000)); }},
  };
#if defined(__SANITIZE_ADDRESS__)
  std::erase_if(hungry, [](const HungryFile& file) { return !file.in_sanitized_build; });
#endif

  const fs::path docs = temp.path() / "docs";
  std::vector<std::pair<std::string, std::string>> small = {
      {"a-first.md", "# alpha\nthe first small file"},
  };
  for (std::size_t i = 0; i < hungry.size(); ++i) {
    const std::string row = "r" + std::to_string(i);
    put_file(docs / (row + "a-" + hungry[i].name), hungry[i].make());
    small.emplace_back(row + "b-small.txt", "bravo " + std::to_string(i) + " between");
  }
  // Read as it is without the limit: whatever reading it in this process gives.
  const std::string claiming = "r" + std::to_string(hungry.size()) + "a-xref-claims.pdf";
  put_file(docs / claiming, pdf_claiming_objects());
  small.emplace_back("r" + std::to_string(hungry.size()) + "b-page.html",
                     "<html><body><p>charlie page</p></body></html>");
  for (const auto& [name, bytes] : small) put_file(docs / name, bytes);
  const std::string large = numbered_lines(std::size_t{40} << 20);
  put_file(docs / "z-large.txt", large);

  ASSERT_TRUE(set_folders(*state, {docs.string()}));
  const std::string root = fs::canonical(docs).string();
  ::testing::internal::CaptureStderr();
  auto first = detail::run_indexing(app, &split_text_chunks);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();

  const std::size_t files = hungry.size() + 1 + small.size() + 1;
  uint64_t indexed = small.size() + 1, skipped = 0;
  auto model = index_model();
  for (std::size_t i = 0; i < hungry.size(); ++i) {
    const std::string path = root + "/r" + std::to_string(i) + "a-" + hungry[i].name;
    const std::string line = "[folioscan] skipped unreadable file " + path + " (" +
                             std::string(kReaderOutOfMemory) + ")\n";
    EXPECT_NE(err.find(line), std::string::npos) << hungry[i].name << "\n" << err;
    ++skipped;
    EXPECT_TRUE(model[path].bodies.empty()) << path;
    EXPECT_FALSE(model[path].stamp.empty()) << path;
  }

  const ExtractionOutcome as_is = extract_text(docs / claiming);
  const std::string claiming_path = root + "/" + claiming;
  ASSERT_EQ(as_is.kind, ExtractionOutcome::Kind::Text) << as_is;
  const std::string_view claimed_body = vantrel::trim_whitespace(as_is.text);
  EXPECT_EQ(model[claiming_path].bodies, claimed_body.empty()
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{std::string(claimed_body)});
  EXPECT_FALSE(model[claiming_path].stamp.empty());
  EXPECT_EQ(err.find(claiming_path), std::string::npos) << err;
  if (claimed_body.empty()) {
    ++skipped;
  } else {
    ++indexed;
  }

  for (const auto& [name, bytes] : small) {
    const ExtractionOutcome outcome = extract_text(docs / name);
    ASSERT_EQ(outcome.kind, ExtractionOutcome::Kind::Text) << name;
    EXPECT_EQ(model[root + "/" + name].bodies,
              std::vector<std::string>{std::string(vantrel::trim_whitespace(outcome.text))})
        << describe(model);
  }
  // The large text in pieces, each a part of it, together all of it.
  const auto& pieces = model[root + "/z-large.txt"].bodies;
  ASSERT_GT(pieces.size(), 1u);
  std::size_t covered = 0;
  bool first_line = false, last_line = false;
  const std::string_view trimmed = vantrel::trim_whitespace(large);
  for (const std::string& piece : pieces) {
    const std::boyer_moore_horspool_searcher in_large(piece.begin(), piece.end());
    EXPECT_NE(std::search(trimmed.begin(), trimmed.end(), in_large), trimmed.end());
    covered += piece.size();
    first_line = first_line || piece.starts_with(trimmed.substr(0, 64));
    last_line = last_line || piece.ends_with(trimmed.substr(trimmed.size() - 64));
  }
  EXPECT_GE(covered, trimmed.size());
  EXPECT_TRUE(first_line && last_line);
  EXPECT_EQ(index_summary_json(*first), summary_json(indexed, 0, skipped, 0, false, files, {root}));

  // Nothing changed: nothing is read again.
  auto second = detail::run_indexing(app, &split_text_chunks);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(index_summary_json(*second), summary_json(0, 0, 0, files, false, files, {root}));
}

}  // namespace
}  // namespace folioscan
