// Cell values of workbooks, as every workbook reader delivers them, their index text, and the
// compact store of one sheet's cells.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The shortest decimal that reads back to the same value, never in exponent form.
std::string format_float(double value);

// A number as a workbook stores it in text ("41", "-2.5E1", "+41"), without surrounding XML
// white space; nothing when it is not one. A leading '+' is read as spreadsheet programs read
// it (std::from_chars alone refuses it).
std::optional<double> parse_stored_number(std::string_view text);

// The index text of one cell; empty for an empty cell.
std::string cell_text(const CellValue& value);

// The cell-error kind for its spreadsheet spelling ("#DIV/0!"), or false when unknown.
bool parse_cell_error(std::string_view text, CellError& out);
// The cell-error kind for its BIFF/xlsb code, or false when unknown.
bool cell_error_from_code(uint8_t code, CellError& out);

// The value of an RK number (BIFF and xlsb): a 30-bit integer or the high bits of a double,
// optionally divided by 100.
CellValue cell_from_rk(uint32_t rk);

// A workbook's shared-string table; sheets refer to its strings by index and share it.
using SharedStrings = std::shared_ptr<const std::vector<std::string>>;

// The stored cells of one sheet, never a dense rectangle. Kept compact, because a sheet part can
// hold millions of cells: 16 bytes a cell, the strings of the sheet in one buffer, and a shared
// string by its index only, so a long string referenced by many cells is held once and its
// copies appear (and are counted) only when the text is joined.
class SheetCells {
 public:
  // Columns beyond this cannot be stored; no workbook format has nearly as many.
  static constexpr uint32_t kMaxColumn = (uint32_t{1} << 28) - 1;

  explicit SheetCells(SharedStrings shared = nullptr) : shared_(std::move(shared)) {}

  // Each adder stores one cell and returns true, or stores nothing and returns false when the
  // column, the string buffer or the shared-string index is out of range. An empty value is
  // not stored.
  bool add(uint32_t row, uint32_t col, const CellValue& value);
  bool add_string(uint32_t row, uint32_t col, std::string_view text);
  bool add_shared(uint32_t row, uint32_t col, uint64_t index);
  // The value of cell `i` once more at another position, sharing its stored string.
  bool add_copy(std::size_t i, uint32_t row, uint32_t col);

  std::size_t size() const { return cells_.size(); }
  uint32_t row(std::size_t i) const { return cells_[i].row; }
  uint32_t col(std::size_t i) const { return cells_[i].col_kind & kMaxColumn; }
  CellValue value(std::size_t i) const;
  // The index text of cell `i` (as `cell_text`); `scratch` holds it when it is not stored as is.
  std::string_view text(std::size_t i, std::string& scratch) const;

  // Hints how many cells are coming.
  void reserve(std::size_t cells) { cells_.reserve(cells); }

  // Reading order (rows top to bottom, cells left to right); of two cells at one position the
  // later stored wins. In place: a sheet already in order costs one pass; any other is sorted
  // stably, borrowing at most half the cells' bytes while it sorts.
  void sort();

  // Bytes held by the cells and their strings (shared strings not included).
  std::size_t memory_bytes() const {
    return cells_.capacity() * sizeof(Packed) + strings_.capacity();
  }

 private:
  enum class Kind : uint8_t {
    Int,
    Float,
    String,
    Shared,
    Bool,
    DateTime,
    IsoDateTime,
    IsoDuration,
    Error
  };
  struct Packed {
    uint32_t row;
    uint32_t col_kind;  // column in the low 28 bits, kind in the high 4
    uint64_t payload;   // the number's bits, or the string's offset and length, or an index
  };
  static_assert(sizeof(Packed) == 16);

  bool push(uint32_t row, uint32_t col, Kind kind, uint64_t payload);
  bool push_string(uint32_t row, uint32_t col, Kind kind, std::string_view text);
  static Kind kind_of(const Packed& cell) { return static_cast<Kind>(cell.col_kind >> 28); }
  std::string_view stored(const Packed& cell) const;

  std::vector<Packed> cells_;
  std::string strings_;
  SharedStrings shared_;
};

}  // namespace folioscan
