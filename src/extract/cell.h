// Cell values of workbooks, as every workbook reader delivers them, and their index text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace folioscan {

enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

struct EmptyCell {
  bool operator==(const EmptyCell&) const = default;
};
// A date or time as the workbook stores it: days since the workbook's epoch.
struct ExcelDateTime {
  double serial = 0;
  bool operator==(const ExcelDateTime&) const = default;
};
struct IsoDateTime {
  std::string text;
  bool operator==(const IsoDateTime&) const = default;
};
struct IsoDuration {
  std::string text;
  bool operator==(const IsoDuration&) const = default;
};

using CellValue = std::variant<EmptyCell, int64_t, double, std::string, bool, ExcelDateTime,
                               IsoDateTime, IsoDuration, CellError>;

// One stored cell. Sheets are kept as their stored cells, never as a dense rectangle.
struct Cell {
  uint32_t row = 0;
  uint32_t col = 0;
  CellValue value;
};

// The shortest decimal that reads back to the same value, never in exponent form.
std::string format_float(double value);

// The index text of one cell; empty for an empty cell.
std::string cell_text(const CellValue& value);

// The cell-error kind for its spreadsheet spelling ("#DIV/0!"), or false when unknown.
bool parse_cell_error(std::string_view text, CellError& out);
// The cell-error kind for its BIFF/xlsb code, or false when unknown.
bool cell_error_from_code(uint8_t code, CellError& out);

// The value of an RK number (BIFF and xlsb): a 30-bit integer or the high bits of a double,
// optionally divided by 100.
CellValue cell_from_rk(uint32_t rk);

// Sorts cells into reading order (rows top to bottom, cells left to right); of two cells at one
// position the later stored wins.
void sort_cells(std::vector<Cell>& cells);

}  // namespace folioscan
