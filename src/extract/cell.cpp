// Cell values and their index text.
#include "src/extract/cell.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

namespace folioscan {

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

CellValue cell_from_rk(uint32_t rk) {
  const bool div100 = rk & 1;
  if (rk & 2) {
    int64_t whole = static_cast<int32_t>(rk) >> 2;
    if (div100) return static_cast<double>(whole) / 100.0;
    return whole;
  }
  double value = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32);
  return div100 ? value / 100.0 : value;
}

void sort_cells(std::vector<Cell>& cells) {
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  // Keep the last of each run of equal positions.
  std::vector<Cell> unique;
  unique.reserve(cells.size());
  for (auto& cell : cells) {
    if (!unique.empty() && unique.back().row == cell.row && unique.back().col == cell.col) {
      unique.back() = std::move(cell);
    } else {
      unique.push_back(std::move(cell));
    }
  }
  cells = std::move(unique);
}

}  // namespace folioscan
