// Workbook text over the four formats: sheet order, joining, damaged sheets, and the bounds on
// sparse and repeated cells.
#include "src/extract/spreadsheet_reader.h"

#include <gtest/gtest.h>

#include "src/extract/extract.h"
#include "src/extract/ods_workbook.h"
#include "src/extract/test_files.h"
#include "src/extract/xlsx_workbook.h"

namespace folioscan {
namespace {

using testing::make_zip;
using testing::TempDir;

// Lists sheets S1 to S`sheets` with sheetId i and r:id "rIdi", the same ids rels_xml gives, so
// sheet i resolves to worksheets/sheeti.xml; with 0 the sheets element is empty.
std::string workbook_xml(int sheets) {
  std::string xml =
      "<?xml version=\"1.0\"?><workbook xmlns:r=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships\"><sheets>";
  for (int i = 1; i <= sheets; ++i) {
    xml += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) +
           "\" r:id=\"rId" + std::to_string(i) + "\"/>";
  }
  return xml + "</sheets></workbook>";
}

// Each relationship target is relative ("worksheets/sheeti.xml"); the tests store this under
// xl/_rels/ and the sheet parts under xl/worksheets/.
std::string rels_xml(int sheets) {
  std::string xml = "<Relationships>";
  for (int i = 1; i <= sheets; ++i) {
    xml += "<Relationship Id=\"rId" + std::to_string(i) + "\" Target=\"worksheets/sheet" +
           std::to_string(i) + ".xml\"/>";
  }
  return xml + "</Relationships>";
}

std::string sheet_xml(std::string_view rows) {
  return "<worksheet><sheetData>" + std::string(rows) + "</sheetData></worksheet>";
}

std::string ods_content(std::string_view tables) {
  return "<office:document-content><office:body><office:spreadsheet>" + std::string(tables) +
         "</office:spreadsheet></office:body></office:document-content>";
}

// Shared strings by index: 0 "Name"; 1 is split over two runs and is expected as "Total"; 2
// carries a phonetic run that the expected text leaves out ("ph"); 3 is empty; 4 is expected as
// "a\rb".
const char kShared[] =
    "<sst><si><t>Name</t></si><si><r><t>To</t></r><r><t>tal</t></r></si>"
    "<si><t>ph</t><rPh><t>PHONETIC</t></rPh></si><si><t/></si><si><t>a_x000D_b</t></si></sst>";

// Traced: row 1 gives "Name 42" and row 2 gives "Total 3.5"; in row 3, index 3 (empty) and the
// valueless D3 add no word and no extra space, index 99 adds nothing, and the inline " a " keeps
// its spaces, giving "R&D  a  ph"; sheet 2's 1E-7 becomes "0.0000001".
TEST(XlsxWorkbook, CellsInReadingOrderAcrossSheets) {
  TempDir dir;
  const std::string sheet1 = sheet_xml(
      // Stored out of order; positions decide.
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>3.5</v></c></row>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>42</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"b\"><v>1</v></c><c r=\"B3\" t=\"e\"><v>#N/A</v></c>"
      "<c r=\"C3\" t=\"s\"><v>3</v></c><c r=\"D3\" s=\"1\"/><c r=\"E3\" t=\"str\"><f>A1</f>"
      "<v>R&amp;D</v></c><c r=\"F3\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a </t></is>"
      "</c><c r=\"G3\" t=\"s\"><v>2</v></c><c r=\"H3\" t=\"s\"><v>4</v></c>"
      "<c r=\"I3\" t=\"d\"><v>2024-01-15T00:00:00</v></c><c r=\"J3\" t=\"s\"><v>99</v></c></row>");
  // Neither rows nor cells carry r here, so the order in which they are stored gives their places.
  const std::string sheet2 = sheet_xml(
      "<row><c><v>1E-7</v></c><c t=\"inlineStr\"><is><t>x</t>"
      "</is></c></row>");
  auto path = dir.write("book.xlsx", make_zip({{"xl/workbook.xml", workbook_xml(2)},
                                               {"xl/_rels/workbook.xml.rels", rels_xml(2)},
                                               {"xl/sharedStrings.xml", kShared},
                                               {"xl/worksheets/sheet1.xml", sheet1},
                                               {"xl/worksheets/sheet2.xml", sheet2}}));
  EXPECT_EQ(extract_text(path),
            ExtractionOutcome::of_text("Name 42 Total 3.5 true NA R&D  a  ph a\rb "
                                       "2024-01-15T00:00:00 0.0000001 x"));
}

// Four sheets are listed: sheet 2 is not well-formed XML (its row is never closed), sheet 3 has no
// part in the archive, and sheets 1 and 4 are read.
TEST(XlsxWorkbook, DamagedOrMissingSheetIsSkipped) {
  TempDir dir;
  auto path = dir.write(
      "book.xlsx",
      make_zip({{"xl/workbook.xml", workbook_xml(4)},
                {"xl/_rels/workbook.xml.rels", rels_xml(4)},
                {"xl/worksheets/sheet1.xml", sheet_xml("<row><c t=\"inlineStr\"><is><t>one</t>"
                                                       "</is></c></row>")},
                {"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row></sheetData>"},
                {"xl/worksheets/sheet4.xml", sheet_xml("<row><c><v>4</v></c></row>")}}));
  // Only the two readable sheets reach the text, joined by one space.
  EXPECT_EQ(extract_text(path), ExtractionOutcome::of_text("one 4"));
}

// A workbook with no sheets, or with one sheet holding no rows, is a success with empty text, not
// a failure.
TEST(XlsxWorkbook, EmptyWorkbooksAndOpenFailures) {
  TempDir dir;
  auto no_sheets = dir.write("none.xlsx", make_zip({{"xl/workbook.xml", workbook_xml(0)},
                                                    {"xl/_rels/workbook.xml.rels", rels_xml(0)}}));
  EXPECT_EQ(extract_text(no_sheets), ExtractionOutcome::of_text(""));
  auto empty_sheet =
      dir.write("empty.xlsx", make_zip({{"xl/workbook.xml", workbook_xml(1)},
                                        {"xl/_rels/workbook.xml.rels", rels_xml(1)},
                                        {"xl/worksheets/sheet1.xml", sheet_xml("")}}));
  EXPECT_EQ(extract_text(empty_sheet), ExtractionOutcome::of_text(""));
  // Without xl/workbook.xml the whole file fails, rather than yielding empty text.
  auto no_workbook = dir.write("bad.xlsx", make_zip({{"xl/_rels/workbook.xml.rels", rels_xml(0)}}));
  EXPECT_EQ(extract_text(no_workbook), ExtractionOutcome::failed());
  // The shared strings are not well-formed, so the file fails even though it lists no sheet that
  // uses them.
  auto bad_strings =
      dir.write("strings.xlsx", make_zip({{"xl/workbook.xml", workbook_xml(0)},
                                          {"xl/_rels/workbook.xml.rels", rels_xml(0)},
                                          {"xl/sharedStrings.xml", "<sst><si><t>x</si></sst>"}}));
  EXPECT_EQ(extract_text(bad_strings), ExtractionOutcome::failed());
}

// parse_xlsx_sheet keeps only the cells that are present, with zero-based rows and columns; {}
// gives it no shared strings.
TEST(XlsxWorkbook, FarApartCellsAreNotADenseRange) {
  // A1 and XFD1048576: a dense rectangle would be 17 billion cells.
  auto cells =
      parse_xlsx_sheet(sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                 "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>"),
                       {});
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 2u);
  // XFD is 24*676 + 6*26 + 4 = 16384 counted from 1, so 16383 from 0; row 1048576 becomes 1048575.
  EXPECT_EQ(cells->row(1), 1048575u);
  EXPECT_EQ(cells->col(1), 16383u);
}

TEST(XlsxWorkbook, CellReferences) {
  uint32_t row = 0, col = 0;
  EXPECT_TRUE(parse_cell_reference("A1", row, col));
  EXPECT_EQ(std::pair(row, col), std::pair(0u, 0u));
  EXPECT_TRUE(parse_cell_reference("AB12", row, col));
  // AB is 1*26 + 2 = 28 from 1, so column 27; row 12 becomes 11.
  EXPECT_EQ(std::pair(row, col), std::pair(11u, 27u));
  // Rejected in turn: empty, no row, no column, row 0, four letters, lowercase, trailing text, and
  // a row too large.
  for (const char* bad : {"", "A", "1", "A0", "ABCD1", "a1", "A1x", "A99999999999"}) {
    EXPECT_FALSE(parse_cell_reference(bad, row, col)) << bad;
  }
  // A position that cannot be read leaves the order unknown: the sheet is unreadable.
  EXPECT_FALSE(parse_xlsx_sheet(sheet_xml("<row><c r=\"1A\"><v>1</v></c></row>"), {}));
}

// Expected word by word: A1 and B1 read 41 despite the spaces around the value and the reference;
// C1 is index 0 "Name"; D1 and E1 are true and false; F1 is NA; G1 to J1 add nothing; K1 is -25;
// L1 is 41; M1 is 5; N1 to P1 add nothing; sheet 2 gives 7.
TEST(XlsxWorkbook, PaddedValuesAreReadAndABadValueCostsOnlyItsCell) {
  // Some writers store " 41"; before, one such cell dropped its whole sheet without a word.
  TempDir dir;
  const std::string sheet1 = sheet_xml(
      "<row r=\" 1 \"><c r=\"A1\"><v> 41</v></c><c r=\" B1\"><v>41 </v></c>"
      "<c r=\"C1\" t=\"s\"><v> 0 </v></c><c r=\"D1\" t=\"b\"><v>\n1\t</v></c>"
      "<c r=\"E1\" t=\"b\"><v> false </v></c><c r=\"F1\" t=\"e\"><v> #N/A</v></c>"
      "<c r=\"G1\"><v>abc</v></c><c r=\"H1\" t=\"s\"><v>x</v></c><c r=\"I1\" t=\"b\">"
      "<v>2</v></c><c r=\"J1\" t=\"s\"><v>99</v></c><c r=\"K1\"><v>\r\n-2.5E1 </v></c>"
      // A leading '+' is read as spreadsheet programs read it; a sign after it is not.
      "<c r=\"L1\"><v>+41</v></c><c r=\"M1\"><v> +.5E1 </v></c><c r=\"N1\"><v>+-1</v></c>"
      "<c r=\"O1\"><v>++1</v></c><c r=\"P1\"><v>+</v></c></row>");
  auto path =
      dir.write("book.xlsx",
                make_zip({{"xl/workbook.xml", workbook_xml(2)},
                          {"xl/_rels/workbook.xml.rels", rels_xml(2)},
                          {"xl/sharedStrings.xml", kShared},
                          {"xl/worksheets/sheet1.xml", sheet1},
                          {"xl/worksheets/sheet2.xml", sheet_xml("<row><c><v>7</v></c></row>")}}));
  EXPECT_EQ(extract_text(path), ExtractionOutcome::of_text("41 41 Name true false NA -25 41 5 7"));
}

// A workbook whose sheet parts are given as they are, listed by the given relationship ids.
std::string xlsx_listing(const std::vector<int>& listing, const std::vector<std::string>& parts,
                         const std::string& shared = "") {
  // Every sheet is named "S" and carries no sheetId; a relationship id may be listed more than
  // once, which lets one part be read several times.
  std::string workbook = "<workbook xmlns:r=\"r\"><sheets>";
  for (int id : listing) workbook += "<sheet name=\"S\" r:id=\"rId" + std::to_string(id) + "\"/>";
  workbook += "</sheets></workbook>";
  std::string rels = "<Relationships>";
  // There is one relationship per part, so rIdi names worksheets/sheeti.xml for i from 1 to
  // parts.size().
  for (std::size_t i = 1; i <= parts.size(); ++i) {
    rels += "<Relationship Id=\"rId" + std::to_string(i) + "\" Target=\"worksheets/sheet" +
            std::to_string(i) + ".xml\"/>";
  }
  rels += "</Relationships>";
  // A shared-strings part is always present: an empty "<sst/>" when none is given.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"xl/workbook.xml", workbook},
      {"xl/_rels/workbook.xml.rels", rels},
      {"xl/sharedStrings.xml", shared.empty() ? "<sst/>" : shared}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", parts[i]);
  }
  // The entries are deflated, so long runs of one character stay small on disk; the budget tests
  // check that each file stays under 8 KiB.
  return make_zip(entries, true);
}

// The three files reach the same 64 copies in three ways: one shared string used by 64 cells, one
// sheet listed 64 times, and an OpenDocument cell repeated 8 rows by 8 columns.
TEST(TextBudget, EveryWayOfMultiplyingTextIsCounted) {
  // Each file is a few KB and asks for 64 copies of one 16 KiB string.
  TempDir dir;
  const std::string big(16384, 'x');
  std::string shared_cells, inline_sheet;
  for (int i = 1; i <= 64; ++i) {
    shared_cells += "<row><c t=\"s\"><v>0</v></c></row>";
  }
  std::string ods =
      make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                {"content.xml",
                 ods_content("<table:table table:name=\"T\"><table:table-row "
                             "table:number-rows-repeated=\"8\"><table:table-cell "
                             "table:number-columns-repeated=\"8\" office:value-type=\"string\">"
                             "<text:p>" +
                             big +
                             "</text:p></table:table-cell></table:table-row>"
                             "</table:table>")}},
               true);
  const std::pair<std::string, std::string> files[] = {
      {"shared.xlsx",
       xlsx_listing({1}, {sheet_xml(shared_cells)}, "<sst><si><t>" + big + "</t></si></sst>")},
      {"listed.xlsx",
       xlsx_listing(std::vector<int>(64, 1),
                    {sheet_xml("<row><c t=\"inlineStr\"><is><t>" + big + "</t></is></c></row>")})},
      {"repeated.Xlsx", ods},  // other spellings try every format, OpenDocument too
  };
  // 64 * 16384 = 1048576 bytes of text plus 63 single-space joins, 1048639 bytes in all.
  const uint64_t whole = 64 * big.size() + 63;
  for (const auto& [name, bytes] : files) {
    auto path = dir.write(name, bytes);
    ASSERT_LT(bytes.size(), 8u << 10) << name;
    // With the limit exactly equal to the text's size extraction succeeds, so text equal to the
    // limit is allowed; one byte less must fail with the message checked below.
    ExtractLimits exact({}, whole);
    auto text = extract_spreadsheet_text(path, exact);
    ASSERT_TRUE(text) << name << ": " << text.error().message;
    EXPECT_EQ(text->size(), whole) << name;
    ExtractLimits short_by_one({}, whole - 1);
    auto over = extract_spreadsheet_text(path, short_by_one);
    ASSERT_FALSE(over) << name;
    EXPECT_EQ(over.error().message,
              "the file's text exceeds the limit of " + std::to_string(whole - 1) + " bytes");
  }
}

// 64 rows of 64 cells make 4096 references to one 4 MiB string, 16 GiB of text in all.
TEST(TextBudget, ASmallFileAskingForGigabytesFailsWithoutThem) {
  // 6 KB on disk: a 4 MiB shared string behind 4,096 cells asks for 16 GiB of text. It used to
  // be copied into every cell before any text was joined.
  TempDir dir;
  std::string cells;
  for (int row = 1; row <= 64; ++row) {
    cells += "<row>";
    for (int col = 0; col < 64; ++col) cells += "<c t=\"s\"><v>0</v></c>";
    cells += "</row>";
  }
  auto path = dir.write(
      "huge.xlsx", xlsx_listing({1}, {sheet_xml(cells)},
                                "<sst><si><t>" + std::string(4 << 20, 'x') + "</t></si></sst>"));
  // The plain extract_text call reports this as a failure, not as text.
  EXPECT_EQ(extract_text(path), ExtractionOutcome::failed());
}

// The stop callback is called from extract_text; here a counter decides when it answers true.
TEST(XlsxWorkbook, StopRequestIsAskedBetweenSheets) {
  TempDir dir;
  auto path =
      dir.write("book.xlsx", xlsx_listing({1, 2, 3}, {sheet_xml("<row><c><v>1</v></c></row>"),
                                                      sheet_xml("<row><c><v>2</v></c></row>"),
                                                      sheet_xml("<row><c><v>3</v></c></row>")}));
  int asked = 0;
  // Once before the file is opened, then before each sheet: stop before the second sheet.
  EXPECT_EQ(extract_text(path, [&] { return ++asked == 3; }), ExtractionOutcome::stopped());
  // Exactly 3 calls: once the callback has answered true, no further sheet is asked about.
  EXPECT_EQ(asked, 3);
  // With a callback that never stops, all three sheets are read in listing order.
  EXPECT_EQ(extract_text(path, [] { return false; }), ExtractionOutcome::of_text("1 2 3"));
}

// 5000 rows of three cells each (a number, a shared-string reference and an inline string) make
// 15000 cells.
TEST(XlsxWorkbook, CellsCostLessThanTheirXml) {
  // Cells used to take 48 bytes each and were copied once more to be sorted.
  std::string rows;
  for (int r = 1; r <= 5000; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n +
            "\" t=\"s\"><v>0</v></c><c r=\"C" + n + "\" t=\"inlineStr\"><is><t>Client " + n +
            "</t></is></c></row>";
  }
  const std::string xml = sheet_xml(rows);
  // A one-entry shared-string list, so each t="s" cell's index 0 is valid.
  auto shared = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"s"});
  auto cells = parse_xlsx_sheet(xml, shared);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 15000u);
  cells->sort();
  // After sorting, the cells must take no more than half the bytes of the XML they came from.
  EXPECT_LE(cells->memory_bytes(), xml.size() / 2);
}

// Turns parsed OpenDocument content into "[name]" then each sorted cell's text followed by "|", or
// "unreadable" for a sheet whose cells could not be kept; a failure of the whole document becomes
// "error: " and its message.
std::string ods_text(std::string_view tables) {
  auto sheets = parse_ods_content(ods_content(tables));
  if (!sheets) return "error: " + sheets.error();
  std::string out;
  for (auto& sheet : *sheets) {
    out += "[" + sheet.name + "]";
    if (!sheet.cells) {
      out += "unreadable";
      continue;
    }
    sheet.cells->sort();
    // One scratch string is reused for every cell, and each result is copied into `out` before the
    // next call.
    std::string scratch;
    for (std::size_t i = 0; i < sheet.cells->size(); ++i) {
      out += std::string(sheet.cells->text(i, scratch)) + "|";
    }
  }
  return out;
}

// Expected: float and percentage give office:value (0.5, not a percent), boolean and date give
// their attribute, time stays "PT12H"; text:s c="2" gives two spaces, text:tab a tab, paragraphs
// join with "\n", span text is kept, the annotation is dropped, and the covered cell adds nothing.
TEST(OdsWorkbook, CellKindsAndText) {
  EXPECT_EQ(
      ods_text("<table:table table:name=\"T\"><table:table-row>"
               "<table:table-cell office:value-type=\"float\" office:value=\"3\"><text:p>3"
               "</text:p></table:table-cell>"
               "<table:table-cell office:value-type=\"percentage\" office:value=\"0.5\"/>"
               "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"false\"/>"
               "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-01-15\"/>"
               "<table:table-cell office:value-type=\"time\" office:time-value=\"PT12H\"/>"
               "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b"
               "<text:tab/>c</text:p><text:p>R&amp;D<text:span>!</text:span></text:p>"
               "<office:annotation><text:p>comment</text:p></office:annotation>"
               "</table:table-cell><table:covered-table-cell/></table:table-row></table:table>"),
      "[T]3|0.5|false|2024-01-15|PT12H|a  b\tc\nR&D!|");
}

// Sheet A holds about 17 billion empty cells yet only "end"; B is 2 rows by 2 columns of 7, four
// cells; C (about 1.6e13 cells of "x") and D (a 4000000000-space run) become unreadable, while A
// and B before them and the parse as a whole still succeed.
TEST(OdsWorkbook, RepeatedRunsAreBounded) {
  // Empty runs as long as the whole sheet cost nothing; a value repeated a few times is
  // expanded; a value repeated billions of times makes only its sheet unreadable.
  EXPECT_EQ(
      ods_text("<table:table table:name=\"A\">"
               "<table:table-row table:number-rows-repeated=\"1048575\">"
               "<table:table-cell table:number-columns-repeated=\"16384\"/></table:table-row>"
               "<table:table-row><table:table-cell table:number-columns-repeated=\"16383\"/>"
               "<table:table-cell office:value-type=\"string\"><text:p>end</text:p>"
               "</table:table-cell></table:table-row></table:table>"
               "<table:table table:name=\"B\"><table:table-row table:number-rows-repeated=\"2\">"
               "<table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"float\""
               " office:value=\"7\"/></table:table-row></table:table>"
               "<table:table table:name=\"C\">"
               "<table:table-row table:number-rows-repeated=\"1000000000\">"
               "<table:table-cell table:number-columns-repeated=\"16384\" "
               "office:value-type=\"string\"><text:p>x</text:p></table:table-cell>"
               "</table:table-row></table:table>"
               "<table:table table:name=\"D\"><table:table-row><table:table-cell "
               "office:value-type=\"string\"><text:p>a<text:s text:c=\"4000000000\"/>"
               "</text:p></table:table-cell></table:table-row></table:table>"),
      "[A]end|[B]7|7|7|7|[C]unreadable[D]unreadable");
}

// An unclosed row in content.xml fails the whole parse, not just its sheet, so the helper's output
// starts with "error:".
TEST(OdsWorkbook, MalformedContentFails) {
  EXPECT_EQ(ods_text("<table:table table:name=\"T\"><table:table-row></table:table>").substr(0, 6),
            "error:");
}

// " 41" and "2.5 " are read after trimming, "+0.25" keeps its leading plus, " true " is read as
// true; "x1" and "+-1" add nothing while the cells around them are kept.
TEST(OdsWorkbook, PaddedValuesAreReadAndABadValueCostsOnlyItsCell) {
  EXPECT_EQ(ods_text("<table:table table:name=\"T\"><table:table-row>"
                     "<table:table-cell office:value-type=\"float\" office:value=\" 41\"/>"
                     "<table:table-cell office:value-type=\"float\" office:value=\"x1\"/>"
                     "<table:table-cell office:value-type=\"percentage\" office:value=\"+0.25\"/>"
                     "<table:table-cell office:value-type=\"float\" office:value=\"+-1\"/>"
                     "<table:table-cell office:value-type=\"currency\" office:value=\"2.5 \"/>"
                     "<table:table-cell office:value-type=\"boolean\" "
                     "office:boolean-value=\" true \"/>"
                     "<table:table-cell office:value-type=\"string\"><text:p>ok</text:p>"
                     "</table:table-cell></table:table-row></table:table>"),
            "[T]41|0.25|2.5|true|ok|");
}

}  // namespace
}  // namespace folioscan
