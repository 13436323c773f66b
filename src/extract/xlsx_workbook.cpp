// Office Open XML workbooks (xlsx).
#include "src/extract/xlsx_workbook.h"

#include <charconv>
#include <optional>

#include "src/extract/ooxml_package.h"
#include "src/extract/xml_reader.h"
#include "src/extract/zip_archive.h"

namespace folioscan {

namespace {

// Collects the text of a string item (<si> or <is>): the <t> elements, without the phonetic
// runs (<rPh>) that some East Asian workbooks add.
class RichTextCollector {
 public:
  // Text and CDATA are appended only while inside a <t> and outside every <rPh>; phonetic_ counts
  // nested <rPh> so that the inner end tag does not resume output early. A reference is resolved
  // through append_reference, and an unknown one only sets ok to false, so the caller must start
  // ok at true and check it.
  void on(const XmlEvent& e, std::string& out, bool& ok) {
    switch (e.kind) {
      case XmlEventKind::Start: {
        auto local = xml_local_name(e.name);
        if (local == "t") in_t_ = true;
        if (local == "rPh") ++phonetic_;
        break;
      }
      case XmlEventKind::End: {
        auto local = xml_local_name(e.name);
        if (local == "t") in_t_ = false;
        // The guard keeps the count at zero or above, so an </rPh> whose start came before the
        // last reset cannot push it negative.
        if (local == "rPh" && phonetic_ > 0) --phonetic_;
        break;
      }
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (in_t_ && phonetic_ == 0) out.append(e.content);
        break;
      case XmlEventKind::Reference:
        if (in_t_ && phonetic_ == 0 && !append_reference(out, e.content)) ok = false;
        break;
      default:
        break;
    }
  }
  // Called at the start of each string item, so that a flag left set by the previous item cannot
  // leak into the next.
  void reset() {
    in_t_ = false;
    phonetic_ = 0;
  }

 private:
  bool in_t_ = false;
  int phonetic_ = 0;
};

// Every error from this file carries the "xlsx: " prefix, so callers pass such errors on
// unchanged.
tl::unexpected<std::string> error(std::string text) {
  return tl::unexpected("xlsx: " + std::move(text));
}

// from_chars does not skip white space or accept a sign, and it reports overflow, so " 41", "-1",
// "4x" and "4294967296" all give nullopt while "41" gives 41. Callers therefore trim first.
std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// An upper bound of the cells of a sheet part: its "<c" and ":c" tags. Reserving for them up
// front keeps the cells from passing through a vector twice their size while it grows.
std::size_t count_cell_tags(std::string_view xml) {
  // A 'c' counts when a '<' or ':' comes before it and white space, '>' or '/' comes after it. "<c
  // r=" and "<x:c>" count, but "<cols>" and "</c>" do not. Text such as "a:c " also counts, which
  // is why the result is only an upper bound.
  std::size_t count = 0;
  for (std::size_t i = xml.find('c'); i != std::string_view::npos; i = xml.find('c', i + 1)) {
    if (i == 0 || i + 1 >= xml.size() || (xml[i - 1] != '<' && xml[i - 1] != ':')) continue;
    const char next = xml[i + 1];
    if (next == ' ' || next == '>' || next == '/' || next == '\t' || next == '\n' || next == '\r') {
      ++count;
    }
  }
  return count;
}

}  // namespace

// Only upper-case letters count, so "$A$1" and "a1" are rejected. For "AB12" the column is 1*26+2
// = 28, less one gives 27, and "12" gives row 11. The loop reads a fourth letter only so that the
// length check can reject it. The largest column, "ZZZ", is 18278-1.
bool parse_cell_reference(std::string_view ref, uint32_t& row, uint32_t& col) {
  std::size_t i = 0;
  uint64_t c = 0;
  while (i < ref.size() && i < 4 && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<uint64_t>(ref[i] - 'A' + 1);
    ++i;
  }
  // i > 3 means a fourth letter was read: the reference names a column beyond three letters.
  if (i == 0 || i > 3) return false;
  auto r = parse_u32(ref.substr(i));
  if (!r || *r == 0) return false;
  row = *r - 1;
  col = static_cast<uint32_t>(c - 1);
  return true;
}

// The vector index is the shared-string index the cells refer to, so an empty <si/> still takes a
// slot. Events outside an item are ignored, and an unknown reference inside an item fails the
// whole part.
tl::expected<std::vector<std::string>, std::string> parse_xlsx_shared_strings(
    std::string_view xml) {
  std::vector<std::string> strings;
  XmlReader reader(xml);
  RichTextCollector collector;
  bool in_si = false;
  std::string current;
  for (;;) {
    auto e = reader.next();
    if (!e) return error(e.error());
    if (e->kind == XmlEventKind::Eof) return strings;
    auto local = xml_local_name(e->name);
    if (e->kind == XmlEventKind::Start && local == "si") {
      in_si = true;
      current.clear();
      collector.reset();
      continue;
    }
    if (e->kind == XmlEventKind::Empty && local == "si") {
      strings.emplace_back();
      continue;
    }
    if (e->kind == XmlEventKind::End && local == "si") {
      in_si = false;
      // The collected text, with its references already resolved, is passed through unescape_ooxml
      // before it is stored.
      strings.push_back(unescape_ooxml(current));
      continue;
    }
    if (in_si) {
      bool ok = true;
      collector.on(*e, current, ok);
      if (!ok) return error("unknown reference in shared string");
    }
  }
}

// Each position comes from the r attribute when there is one; otherwise it follows on from the
// previous row or cell. row and col start at -1, so the first row or cell without an r lands at 0.
tl::expected<SheetCells, std::string> parse_xlsx_sheet(std::string_view xml,
                                                       SharedStrings shared_strings) {
  SheetCells cells(std::move(shared_strings));
  cells.reserve(count_cell_tags(xml));
  XmlReader reader(xml);
  int64_t row = -1;
  int64_t col = -1;
  // The open <c>: its position and type, and what its <v> and <is> hold.
  bool in_cell = false, in_v = false, in_is = false;
  uint32_t cell_row = 0, cell_col = 0;
  std::string type, v, inline_text;
  RichTextCollector rich;

  // Some writers pad stored numbers, indexes and booleans with white space (" 41"); spreadsheet
  // programs read them, and so do we. A value that still cannot be read costs its cell only.
  auto finish_cell = [&] {
    // Any type not listed here, including the default "n", goes to parse_stored_number. A boolean
    // other than 1, 0, true or false, an error code that does not parse, or a shared index that
    // does not parse adds nothing. "d" and "str" keep v untrimmed.
    const std::string_view raw = trim_xml_space(v);
    if (type == "inlineStr") {
      cells.add_string(cell_row, cell_col, unescape_ooxml(inline_text));
    } else if (type == "s") {
      if (auto index = parse_u32(raw)) cells.add_shared(cell_row, cell_col, *index);
    } else if (type == "str") {
      cells.add_string(cell_row, cell_col, unescape_ooxml(v));
    } else if (type == "b") {
      if (raw == "1" || raw == "true") cells.add(cell_row, cell_col, true);
      if (raw == "0" || raw == "false") cells.add(cell_row, cell_col, false);
    } else if (type == "e") {
      CellError err;
      if (parse_cell_error(raw, err)) cells.add(cell_row, cell_col, err);
    } else if (type == "d") {
      if (!v.empty()) cells.add(cell_row, cell_col, IsoDateTime{v});
    } else if (auto number = parse_stored_number(raw)) {
      cells.add(cell_row, cell_col, *number);
    }
  };

  // A cell with an r sets both row and column, overriding its row's number. A cell without one
  // takes the next column: in <row r="3"><c r="B3"/><c/>, the second cell is row 2, column 2. The
  // 64-bit counters let the check below catch a step past UINT32_MAX.
  auto start_cell = [&](std::string_view attrs) -> bool {
    uint32_t r = 0, c = 0;
    if (auto ref = xml_attribute(attrs, "r")) {
      if (!parse_cell_reference(trim_xml_space(*ref), r, c)) return false;
      row = r;
      col = c;
    } else {
      if (row < 0) row = 0;
      ++col;
    }
    if (row > UINT32_MAX || col > UINT32_MAX) return false;
    cell_row = static_cast<uint32_t>(row);
    cell_col = static_cast<uint32_t>(col);
    // A missing or malformed t attribute leaves the cell numeric.
    type = xml_attribute(attrs, "t").value_or("n");
    v.clear();
    inline_text.clear();
    return true;
  };

  for (;;) {
    auto e = reader.next();
    if (!e) return error(e.error());
    if (e->kind == XmlEventKind::Eof) return cells;
    const auto local = xml_local_name(e->name);
    switch (e->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        // An empty <c/> still moves the position, so a later cell without r counts from it. But
        // in_cell stays false, so finish_cell is never called and no cell is added.
        const bool empty = e->kind == XmlEventKind::Empty;
        if (local == "row") {
          auto r = xml_attribute(e->content, "r");
          auto n = r ? parse_u32(trim_xml_space(*r)) : std::nullopt;
          if (r && (!n || *n == 0)) return error("bad row number");
          // For example, <row r="5"> gives row 4, and a following <row> without r gives row 5.
          // Resetting col to -1 puts that row's first cell without an r in column 0.
          row = n ? int64_t{*n} - 1 : row + 1;
          col = -1;
        } else if (local == "c") {
          if (!start_cell(e->content)) return error("bad cell reference");
          in_cell = !empty;
        } else if (in_cell && local == "v" && !empty) {
          in_v = true;
        } else if (in_cell && local == "is" && !empty) {
          in_is = true;
          rich.reset();
        } else if (in_is) {
          bool ok = true;
          rich.on(*e, inline_text, ok);
        }
        break;
      }
      case XmlEventKind::End:
        // The flags are cleared before finish_cell; it reads only type, v and inline_text.
        if (local == "c" && in_cell) {
          in_cell = in_v = in_is = false;
          finish_cell();
        } else if (local == "v") {
          in_v = false;
        } else if (local == "is") {
          in_is = false;
        } else if (in_is) {
          bool ok = true;
          rich.on(*e, inline_text, ok);
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
      case XmlEventKind::Reference:
        // Character data is kept only inside <v> or <is>, so the text of other elements, such as a
        // formula in <f>, is dropped.
        if (in_v) {
          if (e->kind == XmlEventKind::Reference) {
            if (!append_reference(v, e->content)) return error("unknown reference");
          } else {
            v.append(e->content);
          }
        } else if (in_is) {
          bool ok = true;
          rich.on(*e, inline_text, ok);
          if (!ok) return error("unknown reference");
        }
        break;
      default:
        break;
    }
  }
}

// The sheets are listed in the order of their <sheet> elements in the workbook part. A sheet whose
// id has no relationship keeps an empty part name. Shared strings are optional, and without them
// the table stays default.
WorkbookResult open_xlsx_workbook(const std::filesystem::path& path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return error(zip.error().message);
  auto workbook_xml = zip->read("xl/workbook.xml");
  if (!workbook_xml) return error(workbook_xml.error().message);
  auto rels_xml = zip->read("xl/_rels/workbook.xml.rels");
  if (!rels_xml) return error(rels_xml.error().message);
  auto rels = parse_relationships(*rels_xml);
  if (!rels) return error(rels.error());

  std::vector<SheetRef> sheets;
  XmlReader reader(*workbook_xml);
  for (;;) {
    auto e = reader.next();
    if (!e) return error(e.error());
    if (e->kind == XmlEventKind::Eof) break;
    if ((e->kind == XmlEventKind::Start || e->kind == XmlEventKind::Empty) &&
        xml_local_name(e->name) == "sheet") {
      SheetRef sheet;
      sheet.name = xml_attribute(e->content, "name").value_or("");
      // xml_attribute_local needs a prefixed key, so the unprefixed sheetId attribute never
      // matches; only an attribute such as r:id does.
      if (auto id = xml_attribute_local(e->content, "id")) {
        auto it = rels->find(*id);
        if (it != rels->end()) sheet.part = resolve_part_name("xl", it->second);
      }
      sheets.push_back(std::move(sheet));
    }
  }

  SharedStrings strings;
  if (zip->contains("xl/sharedStrings.xml")) {
    auto xml = zip->read("xl/sharedStrings.xml");
    if (!xml) return error(xml.error().message);
    auto parsed = parse_xlsx_shared_strings(*xml);
    // The error from parse_xlsx_shared_strings already carries the prefix, so it is returned
    // without passing through error() again.
    if (!parsed) return tl::unexpected(parsed.error());
    strings = std::make_shared<const std::vector<std::string>>(std::move(*parsed));
  }
  // The package, the sheet list and the strings are handed over together with parse_xlsx_sheet as
  // the parser for sheet parts.
  return make_package_workbook("xlsx", std::move(*zip), std::move(sheets), std::move(strings),
                               parse_xlsx_sheet);
}

}  // namespace folioscan
