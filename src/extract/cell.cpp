// Cell values, their index text, and the compact cell store of a sheet.
#include "src/extract/cell.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

#include "src/extract/xml_reader.h"

namespace folioscan {

// Takes the shortest round-trip digits from the scientific form and re-places the decimal point by
// the exponent. For 0.1 + 0.2, "3.0000000000000004e-01" gives digits "30000000000000004" and
// exponent -1, so the result is "0.30000000000000004". For 1e23, "1e+23" gives digit "1" followed
// by 23 zeros.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; the fixed form of to_chars
  // would print the exact binary value of large numbers (1e23 as 99999999999999991611392).
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  // The sign is moved to the output first, so `digits` holds only the mantissa's digits and the
  // point placement below can ignore it.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the decimal point.
  const long point = long{exponent} + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// White space is trimmed first. The whole remaining text must be consumed, so "41x" or "" yield
// nothing.
std::optional<double> parse_stored_number(std::string_view text) {
  text = trim_xml_space(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // After one '+' is removed, a second sign is refused; otherwise "+-4" would reach from_chars,
    // which would accept the '-'.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Errors appear by a bare name without '#' or punctuation (CellError::Div0 gives "Div0"). An
// ExcelDateTime appears as its raw serial number, not as a calendar date.
std::string cell_text(const CellValue& value) {
  struct Visitor {
    std::string operator()(const EmptyCell&) const { return {}; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return format_float(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const ExcelDateTime& v) const { return format_float(v.serial); }
    std::string operator()(const IsoDateTime& v) const { return v.text; }
    std::string operator()(const IsoDuration& v) const { return v.text; }
    std::string operator()(CellError e) const {
      switch (e) {
        case CellError::Div0:
          return "Div0";
        case CellError::NA:
          return "NA";
        case CellError::Name:
          return "Name";
        case CellError::Null:
          return "Null";
        case CellError::Num:
          return "Num";
        case CellError::Ref:
          return "Ref";
        case CellError::Value:
          return "Value";
        case CellError::GettingData:
          return "GettingData";
      }
      // Reached only for a CellError value outside the named enumerators; such a value gives empty
      // text.
      return {};
    }
  };
  return std::visit(Visitor{}, value);
}

bool parse_cell_error(std::string_view text, CellError& out) {
  if (text == "#DIV/0!")
    out = CellError::Div0;
  else if (text == "#N/A")
    out = CellError::NA;
  else if (text == "#NAME?")
    out = CellError::Name;
  else if (text == "#NULL!")
    out = CellError::Null;
  else if (text == "#NUM!")
    out = CellError::Num;
  else if (text == "#REF!")
    out = CellError::Ref;
  else if (text == "#VALUE!")
    out = CellError::Value;
  else if (text == "#GETTING_DATA")
    out = CellError::GettingData;
  else
    return false;
  return true;
}

// Maps the one-byte error codes stored in BIFF BOOLERR and formula records: 0x07 is Div0 and 0x2A
// is NA. On an unknown code it returns false and leaves `out` unchanged.
bool cell_error_from_code(uint8_t code, CellError& out) {
  switch (code) {
    case 0x00:
      out = CellError::Null;
      return true;
    case 0x07:
      out = CellError::Div0;
      return true;
    case 0x0F:
      out = CellError::Value;
      return true;
    case 0x17:
      out = CellError::Ref;
      return true;
    case 0x1D:
      out = CellError::Name;
      return true;
    case 0x24:
      out = CellError::Num;
      return true;
    case 0x2A:
      out = CellError::NA;
      return true;
    case 0x2B:
      out = CellError::GettingData;
      return true;
    default:
      return false;
  }
}

// Bit 0 requests division by 100 and bit 1 selects an integer. For example, (42 << 2) | 2 gives
// the int64 42, (1234 << 2) | 3 gives 12.34, and 0x3FF00000 becomes the high half of the double
// 1.0.
CellValue cell_from_rk(uint32_t rk) {
  const bool div100 = rk & 1;
  if (rk & 2) {
    // Casting to int32_t before shifting keeps the sign, so a negative 30-bit integer stays
    // negative.
    int64_t whole = static_cast<int32_t>(rk) >> 2;
    if (div100) return static_cast<double>(whole) / 100.0;
    return whole;
  }
  // The two flag bits are cleared, and the 30 bits become the top of a double whose low 32 bits
  // are zero.
  double value = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32);
  return div100 ? value / 100.0 : value;
}

bool SheetCells::push(uint32_t row, uint32_t col, Kind kind, uint64_t payload) {
  // The column must fit in 28 bits so that it never overlaps the kind stored in the top 4 bits of
  // col_kind. Rows use all 32 bits.
  if (col > kMaxColumn) return false;
  cells_.push_back(Packed{row, col | (static_cast<uint32_t>(kind) << 28), payload});
  return true;
}

bool SheetCells::push_string(uint32_t row, uint32_t col, Kind kind, std::string_view text) {
  // Offset and length each take 32 bits of the payload.
  if (col > kMaxColumn || strings_.size() > UINT32_MAX ||
      text.size() > UINT32_MAX - strings_.size()) {
    return false;
  }
  const uint64_t offset = strings_.size();
  strings_.append(text);
  return push(row, col, kind, (offset << 32) | text.size());
}

bool SheetCells::add(uint32_t row, uint32_t col, const CellValue& value) {
  struct Visitor {
    SheetCells& cells;
    uint32_t row, col;
    // An empty value counts as success but adds no cell.
    bool operator()(const EmptyCell&) const { return true; }
    bool operator()(int64_t v) const {
      return cells.push(row, col, Kind::Int, static_cast<uint64_t>(v));
    }
    bool operator()(double v) const {
      return cells.push(row, col, Kind::Float, std::bit_cast<uint64_t>(v));
    }
    bool operator()(const std::string& v) const {
      return cells.push_string(row, col, Kind::String, v);
    }
    bool operator()(bool v) const { return cells.push(row, col, Kind::Bool, v ? 1 : 0); }
    bool operator()(const ExcelDateTime& v) const {
      return cells.push(row, col, Kind::DateTime, std::bit_cast<uint64_t>(v.serial));
    }
    bool operator()(const IsoDateTime& v) const {
      return cells.push_string(row, col, Kind::IsoDateTime, v.text);
    }
    bool operator()(const IsoDuration& v) const {
      return cells.push_string(row, col, Kind::IsoDuration, v.text);
    }
    bool operator()(CellError e) const {
      return cells.push(row, col, Kind::Error, static_cast<uint64_t>(e));
    }
  };
  return std::visit(Visitor{*this, row, col}, value);
}

bool SheetCells::add_string(uint32_t row, uint32_t col, std::string_view text) {
  return push_string(row, col, Kind::String, text);
}

bool SheetCells::add_shared(uint32_t row, uint32_t col, uint64_t index) {
  // The index is checked against the table here, so stored() can later index the shared table
  // without a check. Without a table, every shared cell is refused.
  if (!shared_ || index >= shared_->size()) return false;
  return push(row, col, Kind::Shared, index);
}

bool SheetCells::add_copy(std::size_t i, uint32_t row, uint32_t col) {
  if (i >= cells_.size()) return false;
  const Packed cell = cells_[i];  // copied: push may move the vector
  // The payload is reused as is, so a string cell's copy points at the same bytes in strings_ or
  // the same shared index and adds no string bytes.
  return push(row, col, kind_of(cell), cell.payload);
}

std::string_view SheetCells::stored(const Packed& cell) const {
  if (kind_of(cell) == Kind::Shared) return (*shared_)[static_cast<std::size_t>(cell.payload)];
  return std::string_view(strings_).substr(static_cast<std::size_t>(cell.payload >> 32),
                                           static_cast<std::size_t>(cell.payload & 0xFFFFFFFF));
}

// String kinds are returned as fresh copies. text() avoids these copies when joining.
CellValue SheetCells::value(std::size_t i) const {
  const Packed& cell = cells_[i];
  switch (kind_of(cell)) {
    case Kind::Int:
      return static_cast<int64_t>(cell.payload);
    case Kind::Float:
      return std::bit_cast<double>(cell.payload);
    case Kind::String:
    case Kind::Shared:
      return std::string(stored(cell));
    case Kind::Bool:
      return cell.payload != 0;
    case Kind::DateTime:
      return ExcelDateTime{std::bit_cast<double>(cell.payload)};
    case Kind::IsoDateTime:
      return IsoDateTime{std::string(stored(cell))};
    case Kind::IsoDuration:
      return IsoDuration{std::string(stored(cell))};
    case Kind::Error:
      return static_cast<CellError>(cell.payload);
  }
  return EmptyCell{};
}

// The returned view points into strings_, the shared table or `scratch`. It stays valid only until
// the next add or the next use of the same scratch.
std::string_view SheetCells::text(std::size_t i, std::string& scratch) const {
  switch (kind_of(cells_[i])) {
    case Kind::String:
    case Kind::Shared:
    case Kind::IsoDateTime:
    case Kind::IsoDuration:
      return stored(cells_[i]);
    default:
      scratch = cell_text(value(i));
      return scratch;
  }
}

void SheetCells::sort() {
  // The row is shifted above the 28 column bits, so ordering by key means ordering by row and then
  // by column. A 32-bit row shifted by 28 still fits in 64 bits.
  auto key = [](const Packed& c) { return (uint64_t{c.row} << 28) | (c.col_kind & kMaxColumn); };
  // Workbook writers store cells in reading order; only other files pay for a sort.
  const bool ordered =
      std::adjacent_find(cells_.begin(), cells_.end(), [&](const Packed& a, const Packed& b) {
        // `>=` also counts equal positions as unordered, so duplicates go through the sort and the
        // compaction below.
        return key(a) >= key(b);
      }) == cells_.end();
  if (ordered) return;
  // Stable, so that of equal positions the later stored stays last.
  std::stable_sort(cells_.begin(), cells_.end(),
                   [&](const Packed& a, const Packed& b) { return key(a) < key(b); });
  // Keep the last of each run of equal positions, compacting in place.
  std::size_t out = 0;
  // Example: cells a at (0,1), b at (0,1) and c at (1,0) give a, then b overwrites a, then c,
  // leaving [b, c].
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (out > 0 && key(cells_[out - 1]) == key(cells_[i])) {
      cells_[out - 1] = cells_[i];
    } else {
      cells_[out++] = cells_[i];
    }
  }
  cells_.resize(out);
}

}  // namespace folioscan
