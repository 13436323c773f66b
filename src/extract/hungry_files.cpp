/*
 * Builds test files whose large parts are streamed rather than held whole. A ByteSource hands its
 * bytes to a sink piece by piece, and deflate_source compresses each piece as it arrives, keeping
 * only the compressed bytes, the CRC-32 and the uncompressed length. zip_of wraps such entries
 * into a ZIP archive, and docx_of and xlsx_of choose the part names. pages_drawing_objects puts
 * one compressed content stream behind every page of a PDF. repeated, nested_elements,
 * many_prefixes and glyphs_at_one_spot produce the streamed bodies.
 */
#include "src/extract/hungry_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "src/extract/test_files.h"

namespace folioscan::testing {
namespace {

// The CRC and the uncompressed size are kept beside the output because a ZIP header needs both and
// a raw deflate stream carries neither.
struct Deflated {
  std::string bytes;
  uint32_t crc = 0;
  uint64_t size = 0;  // before compression
};

// `source` compressed, in zlib's wrapper for a PDF stream or raw for a ZIP entry.
Deflated deflate_source(const ByteSource& source, bool raw) {
  Deflated out;
  // crc32(0, nullptr, 0) is zlib's starting CRC value, which each piece then extends.
  out.crc = static_cast<uint32_t>(::crc32(0, nullptr, 0));
  z_stream z{};
  // windowBits -15 writes a raw stream with no header or Adler-32 trailer, as ZIP method 8
  // expects; 15 adds the zlib wrapper that FlateDecode reads. Memory level 8 is zlib's default.
  // The check is EXPECT, so a failure is recorded and the function still runs on.
  EXPECT_EQ(::deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  char buffer[1 << 16];
  // Calls deflate until it leaves room in the buffer, which means it took all the input. On
  // Z_FINISH it also keeps calling while input remains, so the stream's end is written.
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
  // Each piece updates the CRC and the length before it is compressed, so the source's bytes are
  // never gathered.
  source([&](std::string_view piece) {
    out.crc = static_cast<uint32_t>(::crc32(out.crc, reinterpret_cast<const Bytef*>(piece.data()),
                                            static_cast<uInt>(piece.size())));
    out.size += piece.size();
    pump(piece, Z_NO_FLUSH);
  });
  // An empty input with Z_FINISH flushes what deflate still holds and ends the stream.
  pump({}, Z_FINISH);
  ::deflateEnd(&z);
  return out;
}

template <class T>
void put_le(std::string& out, T value) {
  // Writes the value least significant byte first, as ZIP fields are stored; put_le<uint16_t>(out,
  // 20) appends 0x14 0x00.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A ZIP archive of deflated entries.
std::string zip_of(const std::vector<std::pair<std::string, ByteSource>>& entries) {
  // Local headers and data go into zip in entry order, while the matching central-directory
  // records gather in directory, which is appended after the last entry.
  std::string zip, directory;
  for (const auto& [name, source] : entries) {
    const Deflated entry = deflate_source(source, /*raw=*/true);
    // These fields are the same in the local header and in the central record, so both are written
    // by one routine and cannot disagree.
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
    // This is the offset of the local header, taken before it is appended, so it points at the
    // entry's "PK\3\4" signature.
    put_le<uint32_t>(directory, static_cast<uint32_t>(zip.size()));
    directory += name;
    zip += "PK\3\4";
    common(zip);
    zip += name;
    zip += entry.bytes;
  }
  // The directory's offset is taken before the directory is appended; the end record below needs
  // it.
  const std::size_t directory_at = zip.size();
  zip += directory;
  // The end record holds disk numbers of zero, the entry count twice (this disk and in all), the
  // directory's size and offset, and no comment.
  zip += "PK\5\6";
  put_le<uint32_t>(zip, 0);  // disks
  put_le<uint16_t>(zip, static_cast<uint16_t>(entries.size()));
  put_le<uint16_t>(zip, static_cast<uint16_t>(entries.size()));
  put_le<uint32_t>(zip, static_cast<uint32_t>(directory.size()));
  put_le<uint32_t>(zip, static_cast<uint32_t>(directory_at));
  put_le<uint16_t>(zip, 0);  // comment
  return zip;
}

}  // namespace

// The source captures by value, so it can be run more than once. It builds 4096 copies of unit
// once and hands out slices of that block. For example, count 10000 gives slices of 4096, 4096 and
// 1808 copies, so memory stays at 4096 units however large count is.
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

std::vector<std::string> pages_drawing_objects(const ByteSource& content, int pages) {
  const Deflated stream = deflate_source(content, /*raw=*/false);
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>";
  std::string kids = "3 0 R";
  for (int i = 1; i < pages; ++i) kids += " " + std::to_string(5 + i) + " 0 R";
  // Object numbers follow this order from 1: the catalog is 1, the page tree 2, the first page 3,
  // the font 4 and the stream 5, and any further pages are 6 onward. This is why kids starts at 3
  // and continues at 5 + i; three pages give "3 0 R 6 0 R 7 0 R".
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>", page,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.bytes.size()) + " /Filter /FlateDecode >>\nstream\n" +
          stream.bytes + "\nendstream"};
  for (int i = 1; i < pages; ++i) objects.push_back(page);
  return objects;
}

std::string pdf_pages_drawing(const ByteSource& content, int pages) {
  return make_pdf_from_objects(pages_drawing_objects(content, pages));
}

ByteSource glyphs_at_one_spot(uint64_t glyphs) {
  return repeated("BT /F1 12 Tf\n", "1 0 0 1 100 100 Tm (a) Tj\n", glyphs, "ET\n");
}

ByteSource nested_elements(uint64_t count) { return repeated("", "<a>", count, ""); }

ByteSource many_prefixes(uint64_t count) {
  return [count](const ByteSink& sink) {
    sink(R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")");
    // Names are numbered in a mixed base: the first character comes from 53 choices and later ones
    // from 65. So there are 53 names of length 1 and 3445 of length 2.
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
        // An example for length 2 and n = 70: the last character is kNext[70 % 65], which is 'f'.
        // rest becomes 1, which gives first character 'b', so the name is "bf".
        for (int i = length - 1; i > 0; --i, rest /= kNext.size()) {
          name[static_cast<std::size_t>(i)] = kNext[rest % kNext.size()];
        }
        // After the loop, rest is below kFirst.size(), because n is below of_length.
        name[0] = kFirst[rest];
        block += " xmlns:" + name + "=\"\"";
        // The block is handed out at 64 KiB, and std::exchange leaves it empty, so memory stays
        // bounded for any count.
        if (block.size() >= (1 << 16)) sink(std::exchange(block, {}));
      }
    }
    sink(block);
    // Closes the root's start tag, which holds every prefix, and then writes one paragraph.
    sink("><w:body><w:p><w:r><w:t>after the prefixes</w:t></w:r></w:p></w:body></w:document>");
  };
}

std::string docx_of(ByteSource document) { return zip_of({{"word/document.xml", document}}); }

std::string xlsx_of(ByteSource shared_strings, ByteSource sheet) {
  // With zero copies of an empty unit, the source sends just the given bytes, as its head.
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

std::string pdf_claiming_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  for (std::size_t n = 1; n <= objects.size(); ++n) {
    pdf += std::to_string(n) + " 0 obj\n" + objects[n - 1] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // startxref points at the xref keyword, which follows the last object. The section's only entry
  // is the free object 0, so no object has an offset listed.
  return pdf +
         "xref\n0 33554431\n0000000000 65535 f \ntrailer\n<< /Size 33554431 /Root 1 0 R >>\n"
         "startxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

}  // namespace folioscan::testing
