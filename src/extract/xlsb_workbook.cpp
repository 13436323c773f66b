// Binary Office Open XML workbooks (xlsb).
#include "src/extract/xlsb_workbook.h"

#include <bit>
#include <optional>

#include "src/extract/byte_cursor.h"
#include "src/extract/ooxml_package.h"
#include "src/extract/utf8.h"
#include "src/extract/zip_archive.h"

namespace folioscan {

namespace {

// Record type numbers as BinRecordReader decodes them; parse_xlsb_sheet reads cells only from
// types 1 through 11 and 62.
enum : uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kCellRichString = 62,
  kBundleSheet = 156,
};

tl::unexpected<std::string> error(std::string text) {
  return tl::unexpected("xlsb: " + std::move(text));
}

struct BinRecord {
  uint32_t type = 0;
  std::span<const uint8_t> data;
};

// Record headers: a type of one or two 7-bit groups, then a size of up to four.
class BinRecordReader {
 public:
  explicit BinRecordReader(std::span<const uint8_t> part) : cur_(part) {}

  // The next record; nullopt at the end; `damaged()` tells a cut-off record from the end.
  std::optional<BinRecord> next() {
    // Only an empty remainder is a clean end; a record cut short sets damaged_ and ends the
    // reading the same way.
    if (cur_.remaining() == 0) return std::nullopt;
    uint32_t type = 0;
    // Each header byte gives its low seven bits, least significant group first, and a set top bit
    // asks for another. Example: 0x9C 0x01 gives 0x1C | (1 << 7) = 156, a bundle-sheet record.
    for (int i = 0; i < 2; ++i) {
      uint8_t b = cur_.u8();
      type |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    uint32_t size = 0;
    // Up to four groups, so a size never exceeds 28 bits.
    for (int i = 0; i < 4; ++i) {
      uint8_t b = cur_.u8();
      size |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    auto data = cur_.bytes(size);
    // Checked once, after all the reads of this record.
    if (cur_.failed()) {
      damaged_ = true;
      return std::nullopt;
    }
    return BinRecord{type, data};
  }
  bool damaged() const { return damaged_; }

 private:
  ByteCursor cur_;
  bool damaged_ = false;
};

// A string of a 32-bit character count and UTF-16 units; the count is checked against the
// bytes that remain.
std::optional<std::string> wide_string(ByteCursor& cur, bool nullable = false) {
  uint32_t count = cur.u32();
  // 0xFFFFFFFF in a nullable string means no value and gives an empty string.
  if (nullable && count == 0xFFFFFFFF) return std::string();
  // The count is compared with half the remaining bytes before anything is read, so a huge count
  // fails instead of reaching append_utf16le.
  if (cur.failed() || count > cur.remaining() / 2) return std::nullopt;
  std::string out;
  append_utf16le(out, cur.bytes(std::size_t{count} * 2));
  return out;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> parse_xlsb_shared_strings(
    std::span<const uint8_t> part) {
  std::vector<std::string> strings;
  BinRecordReader records(part);
  while (auto r = records.next()) {
    // Items are stored in the order they appear, so their positions are the indexes that
    // shared-string cells name; one damaged item fails the whole part.
    if (r->type != kSharedStringItem) continue;
    ByteCursor cur(r->data);
    cur.u8();  // rich-text and phonetic flags: the runs after the text are not needed
    auto s = wide_string(cur);
    if (!s) return error("damaged shared string");
    strings.push_back(std::move(*s));
  }
  if (records.damaged()) return error("damaged shared strings part");
  return strings;
}

tl::expected<SheetCells, std::string> parse_xlsb_sheet(std::span<const uint8_t> part,
                                                       SharedStrings shared_strings) {
  SheetCells cells(std::move(shared_strings));
  BinRecordReader records(part);
  // Rows come from the latest row header; cells before any header get row 0.
  uint32_t row = 0;
  while (auto r = records.next()) {
    ByteCursor cur(r->data);
    if (r->type == kRowHeader) {
      row = cur.u32();
      continue;
    }
    // Every other record type is skipped.
    if (r->type < kCellBlank || (r->type > kFormulaError && r->type != kCellRichString)) continue;
    // Each cell record starts with its column and a style word before its value.
    uint32_t col = cur.u32();
    cur.u32();  // style and flags
    CellValue value;
    CellError err;
    switch (r->type) {
      case kCellRk:
        value = cell_from_rk(cur.u32());
        break;
      case kCellError:
      case kFormulaError:
        // An error code that cell_error_from_code rejects drops the cell.
        if (!cell_error_from_code(cur.u8(), err)) continue;
        value = err;
        break;
      case kCellBool:
      case kFormulaBool:
        value = cur.u8() != 0;
        break;
      case kCellReal:
      case kFormulaNumber:
        value = cur.f64();
        break;
      case kCellString:
      case kFormulaString: {
        auto s = wide_string(cur);
        if (!s) continue;
        value = std::move(*s);
        break;
      }
      case kCellRichString: {
        // A flags byte precedes the text.
        cur.u8();
        auto s = wide_string(cur);
        if (!s) continue;
        value = std::move(*s);
        break;
      }
      case kCellSharedString: {
        uint32_t index = cur.u32();
        if (!cur.failed()) cells.add_shared(row, col, index);  // out of range: the cell is lost
        continue;
      }
      default:  // blank
        continue;
    }
    // A record too short for its value loses that cell only; just damaged record framing fails the
    // sheet.
    if (cur.failed()) continue;
    cells.add(row, col, value);
  }
  if (records.damaged()) return error("damaged sheet part");
  return cells;
}

WorkbookResult open_xlsb_workbook(const std::filesystem::path& path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return error(zip.error().message);
  auto workbook = zip->read("xl/workbook.bin");
  if (!workbook) return error(workbook.error().message);
  auto rels_xml = zip->read("xl/_rels/workbook.bin.rels");
  if (!rels_xml) return error(rels_xml.error().message);
  auto rels = parse_relationships(*rels_xml);
  if (!rels) return error(rels.error());

  std::vector<SheetRef> sheets;
  BinRecordReader records(as_bytes(*workbook));
  while (auto r = records.next()) {
    if (r->type != kBundleSheet) continue;
    ByteCursor cur(r->data);
    // Each sheet entry holds visibility, tab id, a relationship id that may be null, then the
    // name; only the last two are kept.
    cur.u32();  // visibility
    cur.u32();  // tab id
    auto rel_id = wide_string(cur, true);
    auto name = wide_string(cur);
    if (!rel_id || !name) return error("damaged sheet entry");
    SheetRef sheet{std::move(*name), {}};
    // A relationship id not found among the relationships leaves the sheet's part empty; the sheet
    // is still listed.
    auto it = rels->find(*rel_id);
    if (it != rels->end()) sheet.part = resolve_part_name("xl", it->second);
    sheets.push_back(std::move(sheet));
  }
  if (records.damaged()) return error("damaged workbook part");

  // Without a shared-strings part, strings stays default-constructed and is handed on as it is.
  SharedStrings strings;
  if (zip->contains("xl/sharedStrings.bin")) {
    auto bin = zip->read("xl/sharedStrings.bin");
    if (!bin) return error(bin.error().message);
    auto parsed = parse_xlsb_shared_strings(as_bytes(*bin));
    if (!parsed) return tl::unexpected(parsed.error());
    strings = std::make_shared<const std::vector<std::string>>(std::move(*parsed));
  }
  // Sheets are not parsed here: the lambda passed on parses a sheet part's text with the shared
  // strings once make_package_workbook calls it.
  return make_package_workbook("xlsb", std::move(*zip), std::move(sheets), std::move(strings),
                               [](std::string_view part, SharedStrings shared_strings) {
                                 return parse_xlsb_sheet(as_bytes(part), std::move(shared_strings));
                               });
}

}  // namespace folioscan
