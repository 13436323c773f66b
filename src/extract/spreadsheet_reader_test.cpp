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

const char kShared[] =
    "<sst><si><t>Name</t></si><si><r><t>To</t></r><r><t>tal</t></r></si>"
    "<si><t>ph</t><rPh><t>PHONETIC</t></rPh></si><si><t/></si><si><t>a_x000D_b</t></si></sst>";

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
  EXPECT_EQ(extract_text(path), ExtractionOutcome::of_text("one 4"));
}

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
  auto no_workbook = dir.write("bad.xlsx", make_zip({{"xl/_rels/workbook.xml.rels", rels_xml(0)}}));
  EXPECT_EQ(extract_text(no_workbook), ExtractionOutcome::failed());
  auto bad_strings =
      dir.write("strings.xlsx", make_zip({{"xl/workbook.xml", workbook_xml(0)},
                                          {"xl/_rels/workbook.xml.rels", rels_xml(0)},
                                          {"xl/sharedStrings.xml", "<sst><si><t>x</si></sst>"}}));
  EXPECT_EQ(extract_text(bad_strings), ExtractionOutcome::failed());
}

TEST(XlsxWorkbook, FarApartCellsAreNotADenseRange) {
  // A1 and XFD1048576: a dense rectangle would be 17 billion cells.
  auto cells =
      parse_xlsx_sheet(sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                 "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>"),
                       {});
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 2u);
  EXPECT_EQ((*cells)[1].row, 1048575u);
  EXPECT_EQ((*cells)[1].col, 16383u);
}

TEST(XlsxWorkbook, CellReferences) {
  uint32_t row = 0, col = 0;
  EXPECT_TRUE(parse_cell_reference("A1", row, col));
  EXPECT_EQ(std::pair(row, col), std::pair(0u, 0u));
  EXPECT_TRUE(parse_cell_reference("AB12", row, col));
  EXPECT_EQ(std::pair(row, col), std::pair(11u, 27u));
  for (const char* bad : {"", "A", "1", "A0", "ABCD1", "a1", "A1x", "A99999999999"}) {
    EXPECT_FALSE(parse_cell_reference(bad, row, col)) << bad;
  }
  EXPECT_FALSE(parse_xlsx_sheet(sheet_xml("<row><c><v>abc</v></c></row>"), {}));
}

std::string ods_content(std::string_view tables) {
  return "<office:document-content><office:body><office:spreadsheet>" + std::string(tables) +
         "</office:spreadsheet></office:body></office:document-content>";
}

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
    sort_cells(*sheet.cells);
    for (const auto& cell : *sheet.cells) out += cell_text(cell.value) + "|";
  }
  return out;
}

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

TEST(OdsWorkbook, MalformedContentFails) {
  EXPECT_EQ(ods_text("<table:table table:name=\"T\"><table:table-row></table:table>").substr(0, 6),
            "error:");
  EXPECT_EQ(ods_text("<table:table table:name=\"T\"><table:table-row><table:table-cell "
                     "office:value-type=\"float\" office:value=\"x1\"/></table:table-row>"
                     "</table:table>"),
            "[T]unreadable");
}

}  // namespace
}  // namespace folioscan
