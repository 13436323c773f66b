// Cell texts: numbers in shortest fixed notation, the other kinds, and reading order.
#include "src/extract/cell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace folioscan {
namespace {

TEST(CellText, EveryKind) {
  struct Case {
    CellValue value;
    std::string text;
  };
  const Case cases[] = {
      {int64_t{42}, "42"},
      {int64_t{-7}, "-7"},
      {int64_t{0}, "0"},
      {3.0, "3"},
      {3.5, "3.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::string(" a "), " a "},
      {std::string(), ""},
      {true, "true"},
      {false, "false"},
      {ExcelDateTime{45306}, "45306"},
      {ExcelDateTime{45306.5}, "45306.5"},
      {IsoDateTime{"2024-01-15T12:00:00"}, "2024-01-15T12:00:00"},
      {IsoDuration{"PT12H"}, "PT12H"},
      {CellError::Div0, "Div0"},
      {CellError::NA, "NA"},
      {CellError::GettingData, "GettingData"},
      {EmptyCell{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_text(c.value), c.text) << c.text;
  }
}

TEST(CellText, FloatsAreShortestRoundTripInFixedForm) {
  // Large values keep their shortest digits padded with zeros, never the exact binary value
  // (1e23 is 99999999999999991611392 in binary).
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1e23, "1" + std::string(23, '0')},
      {-1e23, "-1" + std::string(23, '0')},
      {0x1p70, "1180591620717411300000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {1e-5, "0.00001"},
      {1.5e-10, "0.00000000015"},
      {100.0, "100"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text) << c.text;
  }
}

TEST(CellText, ErrorSpellingsAndCodes) {
  const std::pair<const char*, CellError> spellings[] = {
      {"#DIV/0!", CellError::Div0},  {"#N/A", CellError::NA},
      {"#NAME?", CellError::Name},   {"#NULL!", CellError::Null},
      {"#NUM!", CellError::Num},     {"#REF!", CellError::Ref},
      {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData}};
  for (auto [text, kind] : spellings) {
    CellError e{};
    EXPECT_TRUE(parse_cell_error(text, e));
    EXPECT_EQ(e, kind) << text;
  }
  CellError e{};
  EXPECT_FALSE(parse_cell_error("#SPILL!", e));
  EXPECT_TRUE(cell_error_from_code(0x07, e));
  EXPECT_EQ(e, CellError::Div0);
  EXPECT_TRUE(cell_error_from_code(0x2A, e));
  EXPECT_EQ(e, CellError::NA);
  EXPECT_FALSE(cell_error_from_code(0x99, e));
}

TEST(CellText, RkNumbers) {
  EXPECT_EQ(cell_from_rk((42u << 2) | 2), CellValue(int64_t{42}));
  EXPECT_EQ(cell_from_rk(static_cast<uint32_t>((-5 << 2) | 2)), CellValue(int64_t{-5}));
  EXPECT_EQ(cell_from_rk((1234u << 2) | 3), CellValue(12.34));
  EXPECT_EQ(cell_from_rk(0x3FF00000), CellValue(1.0));  // high half of 1.0
  EXPECT_EQ(cell_from_rk(0x3FF00001), CellValue(0.01));
}

std::string texts(const SheetCells& cells) {
  std::string out, scratch;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += std::to_string(cells.row(i)) + "," + std::to_string(cells.col(i)) + "=" +
           std::string(cells.text(i, scratch)) + " ";
  }
  return out;
}

TEST(SheetCells, EveryKindRoundTrips) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"s0"});
  SheetCells cells(shared);
  const CellValue values[] = {int64_t{-5},
                              0.1 + 0.2,
                              -0.0,
                              std::string(" a "),
                              std::string(),
                              true,
                              false,
                              ExcelDateTime{45306.5},
                              IsoDateTime{"2024-01-15"},
                              IsoDuration{"PT12H"},
                              CellError::GettingData};
  uint32_t col = 0;
  for (const auto& v : values) EXPECT_TRUE(cells.add(0, col++, v));
  EXPECT_TRUE(cells.add_shared(0, col++, 0));
  EXPECT_TRUE(cells.add(0, col, EmptyCell{}));  // accepted, not stored
  ASSERT_EQ(cells.size(), std::size(values) + 1);
  std::string scratch;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(cells.value(i), values[i]) << i;
    EXPECT_EQ(cells.text(i, scratch), cell_text(values[i])) << i;
  }
  EXPECT_EQ(cells.value(std::size(values)), CellValue(std::string("s0")));
}

TEST(SheetCells, RefusesWhatDoesNotFit) {
  SheetCells no_table;
  EXPECT_FALSE(no_table.add_shared(0, 0, 0));
  SheetCells cells(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"}));
  EXPECT_FALSE(cells.add_shared(0, 0, 1));
  EXPECT_FALSE(cells.add(0, SheetCells::kMaxColumn + 1, 1.0));
  EXPECT_FALSE(cells.add_string(0, UINT32_MAX, "x"));
  EXPECT_FALSE(cells.add_copy(0, 1, 1));  // no cell 0 yet
  EXPECT_EQ(cells.size(), 0u);
  EXPECT_TRUE(cells.add(UINT32_MAX, SheetCells::kMaxColumn, 1.0));
  EXPECT_EQ(cells.row(0), UINT32_MAX);
  EXPECT_EQ(cells.col(0), SheetCells::kMaxColumn);
}

TEST(SheetCells, SortIsReadingOrderAndLastStoredWins) {
  SheetCells cells;
  cells.add_string(1, 0, "c");
  cells.add_string(0, 5, "b");
  cells.add_string(0, 1, "a");
  cells.add_string(1, 0, "d");
  cells.add_copy(1, 1, 0);  // "b" again at 1,0: the last stored wins
  cells.add_string(SheetCells::kMaxColumn, 0, "far");
  cells.sort();
  EXPECT_EQ(texts(cells), "0,1=a 0,5=b 1,0=b 268435455,0=far ");
  // Already in order: nothing moves.
  cells.sort();
  EXPECT_EQ(texts(cells), "0,1=a 0,5=b 1,0=b 268435455,0=far ");
}

}  // namespace
}  // namespace folioscan
