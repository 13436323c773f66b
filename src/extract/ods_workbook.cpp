// OpenDocument spreadsheets (ods).
#include "src/extract/ods_workbook.h"

#include <charconv>
#include <optional>

#include "src/extract/xml_reader.h"
#include "src/extract/zip_archive.h"

namespace folioscan {

namespace {

tl::unexpected<std::string> error(std::string text) {
  return tl::unexpected("ods: " + std::move(text));
}

// Gives 1 when the attribute is missing, is not a number from_chars accepts, overflows, or is 0.
// Only the leading digits are read, so "3x" gives 3.
uint64_t repeat_count(std::string_view attrs, std::string_view name) {
  auto text = xml_attribute(attrs, name);
  if (!text) return 1;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || n == 0) return 1;
  return n;
}

// The value of a cell from its attributes and collected paragraph text. Stored numbers and
// booleans are read without surrounding white space; a number that still cannot be read leaves
// the cell empty, costing that cell only.
CellValue cell_value(std::string_view attrs, std::string text, bool has_text) {
  // When the cell has no type, any text:p makes it a text cell, even an empty paragraph, which
  // gives an empty string. With no paragraph, the cell is empty.
  auto type = xml_attribute(attrs, "office:value-type");
  if (!type) return has_text ? CellValue(std::move(text)) : CellValue(EmptyCell{});
  if (*type == "float" || *type == "percentage" || *type == "currency") {
    auto stored = xml_attribute(attrs, "office:value");
    if (!stored) return EmptyCell{};
    auto number = parse_stored_number(*stored);
    return number ? CellValue(*number) : CellValue(EmptyCell{});
  }
  if (*type == "boolean") {
    // A missing boolean-value reads as false, as does any value other than "true" once trimmed.
    auto stored = xml_attribute(attrs, "office:boolean-value").value_or("");
    return trim_xml_space(stored) == "true";
  }
  if (*type == "date") {
    auto v = xml_attribute(attrs, "office:date-value");
    return v ? CellValue(IsoDateTime{*v}) : CellValue(EmptyCell{});
  }
  if (*type == "time") {
    auto v = xml_attribute(attrs, "office:time-value");
    return v ? CellValue(IsoDuration{*v}) : CellValue(EmptyCell{});
  }
  // A string type, or an unknown type, prefers office:string-value and otherwise falls back to the
  // paragraph text, which may be empty.
  if (auto stored = xml_attribute(attrs, "office:string-value")) return CellValue(*stored);
  return CellValue(std::move(text));
}

}  // namespace

tl::expected<std::vector<OdsSheet>, std::string> parse_ods_content(std::string_view xml) {
  std::vector<OdsSheet> sheets;
  XmlReader reader(xml);
  int table_depth = 0;  // tables nested in cells are read as text of their cell
  // Positions are 64-bit, so repeat counts from the file can push them past the 32-bit limits
  // without wrapping. They saturate at UINT64_MAX, and the range checks then fail the sheet.
  uint64_t row = 0, col = 0, row_repeat = 1;
  std::size_t row_first = 0;  // the first stored cell of the open row
  // There is one budget for the whole workbook: a new table does not reset it.
  std::size_t repeated_budget = kMaxRepeatedCells;
  // The open cell.
  bool in_cell = false;
  std::string cell_attrs;
  uint64_t col_repeat = 1;
  std::string text;
  bool has_text = false;
  int paragraphs = 0, para_depth = 0, annotation_depth = 0;

  // This is also true before the first table, so cells found outside any table are dropped.
  auto sheet_failed = [&] { return sheets.empty() || !sheets.back().cells.has_value(); };
  // Fails only the current sheet and keeps only its first reason. Parsing goes on, and later
  // sheets are read normally.
  auto fail_sheet = [&](std::string why) {
    if (!sheets.empty() && sheets.back().cells)
      sheets.back().cells = tl::unexpected(std::move(why));
  };
  // Copies beyond the first of a repeated run draw on the budget; none are made for empties.
  // Copies share the stored string of their original.
  auto take_budget = [&](uint64_t copies, uint64_t cells_per_copy = 1) {
    // The division form avoids overflowing copies * cells_per_copy. For example, 3 copies of 4
    // cells take 12 from the budget.
    if (cells_per_copy != 0 && copies > repeated_budget / cells_per_copy) {
      fail_sheet("ods: repeated cells exceed the limit");
      return false;
    }
    repeated_budget -= static_cast<std::size_t>(copies * cells_per_copy);
    return true;
  };
  auto out_of_range = [&] { fail_sheet("ods: cell position out of range"); };
  // The column advances by the repeat even for empty cells and failed sheets, so later cells keep
  // their positions. A cell repeated 3 times at column 2 fills columns 2 to 4, and the next cell
  // starts at 5.
  auto finish_cell = [&] {
    in_cell = false;
    CellValue value = cell_value(cell_attrs, std::move(text), has_text);
    if (!std::holds_alternative<EmptyCell>(value) && !sheet_failed() &&
        take_budget(col_repeat - 1)) {
      SheetCells& cells = *sheets.back().cells;
      // The last copy's column, col + col_repeat - 1, must not pass kMaxColumn; it is checked by
      // subtraction, so the sum cannot overflow.
      if (row > UINT32_MAX || col > SheetCells::kMaxColumn ||
          col_repeat - 1 > SheetCells::kMaxColumn - col) {
        out_of_range();
      } else {
        const auto r = static_cast<uint32_t>(row);
        // The original's index is recorded so that each copy refers to its stored value.
        const std::size_t first = cells.size();
        cells.add(r, static_cast<uint32_t>(col), value);
        for (uint64_t k = 1; k < col_repeat; ++k) {
          cells.add_copy(first, r, static_cast<uint32_t>(col + k));
        }
      }
    }
    col = col_repeat > UINT64_MAX - col ? UINT64_MAX : col + col_repeat;
    text.clear();
  };
  // Repeats every cell stored in this row into the next row_repeat - 1 rows, in the same columns.
  // For example, 2 stored cells repeated 5 times cost 8 cells of budget.
  auto finish_row = [&] {
    if (!sheet_failed()) {
      SheetCells& cells = *sheets.back().cells;
      const std::size_t count = cells.size() - row_first;
      if (count > 0 && take_budget(row_repeat - 1, count)) {
        // The last copied row, row + row_repeat - 1, must fit in 32 bits.
        if (row_repeat - 1 > UINT32_MAX - row) {
          out_of_range();
        } else {
          for (uint64_t k = 1; k < row_repeat; ++k) {
            for (std::size_t i = row_first; i < row_first + count; ++i) {
              cells.add_copy(i, static_cast<uint32_t>(row + k), cells.col(i));
            }
          }
        }
      }
    }
    // The row advances even when nothing was stored, so a long run of empty repeated rows moves
    // later rows down without drawing on the budget.
    row = row_repeat > UINT64_MAX - row ? UINT64_MAX : row + row_repeat;
  };
  auto start_row = [&] {
    col = 0;
    // Marks where this row's cells begin in the sheet's store, for finish_row.
    row_first = sheet_failed() ? 0 : sheets.back().cells->size();
  };

  for (;;) {
    auto e = reader.next();
    if (!e) return error(e.error());
    if (e->kind == XmlEventKind::Eof) return sheets;
    const std::string_view name = e->name;
    const bool start = e->kind == XmlEventKind::Start;
    const bool empty = e->kind == XmlEventKind::Empty;

    // Inside a cell, only annotations, paragraphs and the space, tab and line-break markers are
    // acted on; anything else is skipped, and annotation content never reaches the text.
    if (in_cell) {
      // An empty annotation element does not raise the depth, since no end event follows it.
      if ((start || empty) && name == "office:annotation") {
        if (start) ++annotation_depth;
      } else if (e->kind == XmlEventKind::End && name == "office:annotation") {
        --annotation_depth;
      } else if (annotation_depth > 0) {
        continue;
      } else if (e->kind == XmlEventKind::End &&
                 (name == "table:table-cell" || name == "table:covered-table-cell") &&
                 para_depth == 0) {
        finish_cell();
      } else if ((start || empty) && name == "text:p") {
        // A cell's paragraphs are joined by newlines, and even an empty paragraph sets has_text.
        if (paragraphs++ > 0) text.push_back('\n');
        has_text = true;
        if (start) ++para_depth;
      } else if (e->kind == XmlEventKind::End && name == "text:p") {
        --para_depth;
      } else if (para_depth > 0 && empty && name == "text:s") {
        // A run of spaces; its count comes from the file, so it is bounded like repeats.
        uint64_t n = repeat_count(e->content, "text:c");
        // If the budget refuses the run, one space is written and the sheet is marked failed.
        if (n > 1 && !take_budget(n - 1)) n = 1;
        text.append(static_cast<std::size_t>(n), ' ');
      } else if (para_depth > 0 && empty && name == "text:tab") {
        text.push_back('\t');
      } else if (para_depth > 0 && empty && name == "text:line-break") {
        text.push_back('\n');
      } else if (para_depth > 0 &&
                 (e->kind == XmlEventKind::Text || e->kind == XmlEventKind::CData)) {
        text.append(e->content);
      } else if (para_depth > 0 && e->kind == XmlEventKind::Reference) {
        // An unknown reference ends the whole parse, not only the sheet.
        if (!append_reference(text, e->content)) return error("unknown reference");
      }
      continue;
    }

    if ((start || empty) && name == "table:table") {
      // Only the outermost table starts a sheet. Rows restart at 0, and a missing name becomes
      // empty.
      if (table_depth++ == 0) {
        sheets.push_back(
            OdsSheet{xml_attribute(e->content, "table:name").value_or(""), SheetCells{}});
        row = 0;
      }
      // An empty table element still adds a sheet, one with no cells.
      if (empty) --table_depth;
    } else if (e->kind == XmlEventKind::End && name == "table:table") {
      --table_depth;
    } else if (table_depth == 1 && (start || empty) && name == "table:table-row") {
      // The repeat is read here at the row's start and used by finish_row at its end.
      row_repeat = repeat_count(e->content, "table:number-rows-repeated");
      start_row();
      if (empty) finish_row();
    } else if (table_depth == 1 && e->kind == XmlEventKind::End && name == "table:table-row") {
      finish_row();
    } else if (table_depth == 1 && (start || empty) &&
               (name == "table:table-cell" || name == "table:covered-table-cell")) {
      // The attributes are kept as a string until finish_cell reads them at the cell's end.
      cell_attrs = std::string(e->content);
      col_repeat = repeat_count(e->content, "table:number-columns-repeated");
      text.clear();
      has_text = false;
      paragraphs = para_depth = annotation_depth = 0;
      in_cell = true;
      // An empty cell element is finished at once, and it still advances the column by its repeat.
      if (empty) finish_cell();
    }
  }
}

namespace {

// Every sheet is parsed when the workbook is opened, so reading a sheet only hands over cells that
// are already built, or that sheet's failure.
class OdsWorkbook final : public Workbook {
 public:
  explicit OdsWorkbook(std::vector<OdsSheet> sheets) : sheets_(std::move(sheets)) {}

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.name);
    return names;
  }

  tl::expected<SheetCells, std::string> read_sheet(std::size_t index) override {
    if (index >= sheets_.size()) return error("no such sheet");
    // Handed out once: the text reader reads each sheet a single time.
    return std::move(sheets_[index].cells);
  }

 private:
  std::vector<OdsSheet> sheets_;
};

}  // namespace

// The mimetype entry must equal the spreadsheet type exactly. Errors from the XML reader fail the
// whole open, while a limit or range failure shows only when its sheet is read.
WorkbookResult open_ods_workbook(const std::filesystem::path& path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return error(zip.error().message);
  auto mimetype = zip->read("mimetype");
  if (!mimetype || *mimetype != "application/vnd.oasis.opendocument.spreadsheet") {
    return error("not an OpenDocument spreadsheet");
  }
  auto content = zip->read("content.xml");
  if (!content) return error(content.error().message);
  auto sheets = parse_ods_content(*content);
  // These messages already carry the "ods: " prefix, so they are returned as they are.
  if (!sheets) return tl::unexpected(sheets.error());
  return std::make_unique<OdsWorkbook>(std::move(*sheets));
}

}  // namespace folioscan
