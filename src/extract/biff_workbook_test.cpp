// BIFF8 and BIFF5 workbook streams built record by record: every cell record kind, strings
// split across CONTINUE records, embedded charts, code pages, encryption and bad offsets.
#include "src/extract/biff_workbook.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "src/extract/spreadsheet_reader.h"

namespace folioscan {
namespace {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string f64(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return le32(bits & 0xFFFFFFFF) + le32(bits >> 32);
}
std::string rec(uint16_t type, const std::string& data) {
  return le16(type) + le16(static_cast<uint16_t>(data.size())) + data;
}
std::string cell(uint16_t row, uint16_t col) { return le16(row) + le16(col) + le16(15); }
std::string bof(uint16_t version, uint16_t kind) {
  return rec(0x0809, le16(version) + le16(kind) + std::string(12, '\0'));
}
const std::string kEof = rec(0x000A, "");

// Globals with the given sheets (name bytes already encoded), then the sheet substreams.
std::string workbook(uint16_t version, const std::string& extra_globals,
                     const std::vector<std::pair<std::string, std::string>>& sheets,
                     std::vector<uint32_t> offsets = {}) {
  auto globals = [&](const std::vector<uint32_t>& at) {
    std::string g = bof(version, 0x0005) + extra_globals;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      g += rec(0x0085, le32(at[i]) + std::string("\0\0", 2) + sheets[i].first);
    }
    return g + kEof;
  };
  std::vector<uint32_t> at(sheets.size(), 0);
  std::size_t pos = globals(at).size();
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    at[i] = static_cast<uint32_t>(pos);
    pos += sheets[i].second.size();
  }
  if (!offsets.empty()) at = offsets;
  std::string out = globals(at);
  for (const auto& s : sheets) out += s.second;
  return out;
}

std::string text_of(const std::string& stream) {
  auto book = parse_biff_stream(std::vector<uint8_t>(stream.begin(), stream.end()));
  if (!book) return "error: " + book.error();
  auto text = workbook_text(**book);
  return text ? *text : "error: " + text.error().message;
}

std::string name8(const std::string& ascii) {
  return std::string(1, static_cast<char>(ascii.size())) + '\0' + ascii;
}

TEST(BiffWorkbook, EveryCellRecordOfBiff8) {
  // Shared strings: "Name", then "Total" cut after "To"; the rest comes in a CONTINUE record
  // whose option byte switches to 16-bit characters.
  std::string sst =
      rec(0x00FC, le32(3) + le32(3) + le16(4) + '\0' + "Name" + le16(5) + '\0' + "To");
  std::string cont = rec(0x003C, std::string("\x01t\0a\0l\0", 7) + le16(3) + '\x01' +
                                     std::string("\xe9\0t\0\xe9\0", 6));
  std::string sheet = bof(0x0600, 0x0010);
  sheet += rec(0x00FD, cell(0, 0) + le32(0));               // LABELSST "Name"
  sheet += rec(0x027E, cell(0, 1) + le32((42u << 2) | 2));  // RK 42
  sheet += rec(0x00FD, cell(1, 0) + le32(1));               // LABELSST "Total"
  sheet += rec(0x0203, cell(1, 1) + f64(3.5));              // NUMBER
  sheet += rec(0x00BD, le16(2) + le16(0) + le16(15) + le32((1234u << 2) | 3) + le16(15) +
                           le32(0x3FF00000) + le16(1));  // MULRK 12.34, 1
  sheet += rec(0x0205, cell(2, 2) + '\x01' + '\0');      // BOOLERR true
  sheet += rec(0x0205, cell(2, 3) + '\x07' + '\x01');    // BOOLERR #DIV/0!
  // Formula results: a number, a string in the next STRING record, a boolean, an error and
  // an empty string.
  std::string tail = le16(0) + le32(0) + le16(0);
  sheet += rec(0x0006, cell(3, 0) + f64(0.1 + 0.2) + tail);
  sheet += rec(0x0006, cell(3, 1) + std::string("\0\0\0\0\0\0\xff\xff", 8) + tail);
  sheet += rec(0x0207, le16(3) + '\0' + "R&D");
  sheet += rec(0x0006, cell(3, 2) + std::string("\x01\0\x01\0\0\0\xff\xff", 8) + tail);
  sheet += rec(0x0006, cell(3, 3) + std::string("\x02\0\x2a\0\0\0\xff\xff", 8) + tail);
  sheet += rec(0x0006, cell(3, 4) + std::string("\x03\0\0\0\0\0\xff\xff", 8) + tail);
  sheet += rec(0x0204, cell(4, 0) + le16(3) + '\0' + " a ");  // LABEL
  sheet += rec(0x0201, cell(4, 1));                           // BLANK adds nothing
  // An embedded chart's records are not cells of the sheet.
  sheet += bof(0x0600, 0x0020) + rec(0x0203, cell(9, 9) + f64(99)) + kEof;
  sheet += kEof;
  std::string second = bof(0x0600, 0x0010) + rec(0x0204, cell(0, 0) + le16(1) + '\0' + "x") + kEof;
  // A chart sheet's series cache is stored as NUMBER and LABEL records; it is not text.
  std::string chart = bof(0x0600, 0x0020) + rec(0x1065, le16(1)) +
                      rec(0x0203, cell(0, 0) + f64(77)) +
                      rec(0x0204, cell(0, 1) + le16(5) + '\0' + "cache") + kEof;
  EXPECT_EQ(
      text_of(workbook(0x0600, sst + cont,
                       {{name8("S1"), sheet}, {name8("Chart"), chart}, {name8("S2"), second}})),
      "Name 42 Total 3.5 12.34 1 true Div0 0.30000000000000004 R&D true NA  a  x");
}

TEST(BiffWorkbook, SheetsWithBadOffsetsAreSkipped) {
  std::string good = bof(0x0600, 0x0010) + rec(0x0204, cell(0, 0) + le16(2) + '\0' + "ok") + kEof;
  // The first sheet points past the stream, the second into the middle of a record.
  std::string stream =
      workbook(0x0600, "", {{name8("A"), ""}, {name8("B"), ""}, {name8("C"), good}});
  std::string out = workbook(0x0600, "", {{name8("A"), ""}, {name8("B"), ""}, {name8("C"), good}},
                             {0xFFFFFFF0, 3, static_cast<uint32_t>(stream.size() - good.size())});
  EXPECT_EQ(text_of(out), "ok");
}

TEST(BiffWorkbook, Biff5StringsUseTheCodePage) {
  // Code page 1251: 0xCF 0xF0 0xE8 is "При".
  std::string sheet = bof(0x0500, 0x0010) + rec(0x0204, cell(0, 0) + le16(3) + "\xCF\xF0\xE8") +
                      rec(0x00D6, cell(0, 1) + le16(2) + "ok" + '\0') + kEof;
  std::string name = std::string(1, 2) + "\xCB\xE8";
  std::string stream = workbook(0x0500, rec(0x0042, le16(1251)), {{name, sheet}});
  auto book = parse_biff_stream(std::vector<uint8_t>(stream.begin(), stream.end()));
  ASSERT_TRUE(book);
  EXPECT_EQ((*book)->sheet_names(), std::vector<std::string>{"\u041b\u0438"});
  EXPECT_EQ(workbook_text(**book), "\u041f\u0440\u0438 ok");
}

TEST(BiffWorkbook, RefusedStreams) {
  EXPECT_NE(
      text_of(workbook(0x0600, rec(0x002F, le16(1) + std::string(52, '\0')), {})).find("encrypted"),
      std::string::npos);
  EXPECT_EQ(text_of("").substr(0, 6), "error:");
  EXPECT_EQ(text_of(bof(0x0400, 0x0005)).substr(0, 6), "error:");
  EXPECT_EQ(text_of(rec(0x0204, "")).substr(0, 6), "error:");
  // A lying string count in the shared strings ends the table, not the workbook.
  std::string sst = rec(0x00FC, le32(1) + le32(0xFFFFFFFF) + le16(2) + '\0' + "ok");
  std::string sheet = bof(0x0600, 0x0010) + rec(0x00FD, cell(0, 0) + le32(0)) +
                      rec(0x00FD, cell(0, 1) + le32(5)) + kEof;
  EXPECT_EQ(text_of(workbook(0x0600, sst, {{name8("S"), sheet}})), "ok");
}

TEST(BiffWorkbook, OneSharedStringBehindManyCellsIsCountedNotCopied) {
  // 200 LABELSST cells showing one 8,000-character string ask for 1.6 MB of text.
  const std::string long_string(8000, 'x');
  std::string sst = rec(0x00FC, le32(200) + le32(1) + le16(8000) + '\0' + long_string);
  std::string sheet = bof(0x0600, 0x0010);
  for (uint16_t row = 0; row < 200; ++row) sheet += rec(0x00FD, cell(row, 0) + le32(0));
  sheet += kEof;
  const std::string stream = workbook(0x0600, sst, {{name8("S"), sheet}});
  const uint64_t whole = 200 * 8001 - 1;
  for (uint64_t budget : {whole, whole - 1}) {
    auto book = parse_biff_stream(std::vector<uint8_t>(stream.begin(), stream.end()));
    ASSERT_TRUE(book);
    ExtractLimits limits({}, budget);
    auto text = workbook_text(**book, limits);
    ASSERT_EQ(text.has_value(), budget == whole);
    if (text) {
      EXPECT_EQ(text->size(), whole);
    }
  }
}

}  // namespace
}  // namespace folioscan
