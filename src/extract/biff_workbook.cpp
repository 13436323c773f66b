// Excel 97-2003 (BIFF8) and Excel 5/95 (BIFF5) workbooks.
#include "src/extract/biff_workbook.h"

#include <bit>
#include <optional>

#include "src/extract/byte_cursor.h"
#include "src/extract/compound_file.h"
#include "src/extract/file_bytes.h"
#include "src/extract/utf8.h"

namespace folioscan {

namespace {

enum Rec : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
};

constexpr uint16_t kChartSubstream = 0x0020;  // the substream type in a BOF record

struct Record {
  uint16_t type = 0;
  std::span<const uint8_t> data;
  std::size_t offset = 0;  // of the header in the stream
};

class RecordReader {
 public:
  RecordReader(std::span<const uint8_t> stream, std::size_t pos) : stream_(stream), pos_(pos) {}

  std::optional<Record> next() {
    if (pos_ + 4 > stream_.size()) return std::nullopt;
    ByteCursor cur(stream_, pos_);
    Record r;
    r.offset = pos_;
    r.type = cur.u16();
    uint16_t len = cur.u16();
    r.data = cur.bytes(len);
    if (cur.failed()) return std::nullopt;
    pos_ = cur.pos();
    return r;
  }

  // The records right after the current one that continue it.
  std::vector<std::span<const uint8_t>> continuation(std::span<const uint8_t> first) {
    std::vector<std::span<const uint8_t>> parts{first};
    for (;;) {
      RecordReader peek(stream_, pos_);
      auto r = peek.next();
      if (!r || r->type != kContinue) break;
      parts.push_back(r->data);
      pos_ = peek.pos_;
    }
    return parts;
  }

 private:
  std::span<const uint8_t> stream_;
  std::size_t pos_;
};

// Reads across a record and its CONTINUE records. Character data split at a record boundary
// restarts with a fresh option byte that says whether the rest is 8 or 16 bits wide.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::span<const uint8_t>> parts)
      : parts_(std::move(parts)) {}

  bool failed() const { return failed_; }

  uint8_t u8() {
    while (part_ < parts_.size() && pos_ >= parts_[part_].size()) {
      ++part_;
      pos_ = 0;
    }
    if (part_ >= parts_.size()) {
      failed_ = true;
      return 0;
    }
    return parts_[part_][pos_++];
  }
  uint16_t u16() {
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  void skip(uint64_t n) {
    while (n > 0 && !failed_) {
      while (part_ < parts_.size() && pos_ >= parts_[part_].size()) {
        ++part_;
        pos_ = 0;
      }
      if (part_ >= parts_.size()) {
        failed_ = true;
        return;
      }
      uint64_t take = std::min<uint64_t>(n, parts_[part_].size() - pos_);
      pos_ += static_cast<std::size_t>(take);
      n -= take;
    }
  }

  // A BIFF8 unicode string whose 16-bit length has been read: option byte, optional run and
  // extension sizes, the characters, then the skipped runs and extension.
  std::string unicode_string(uint32_t cch) {
    uint8_t flags = u8();
    uint16_t runs = (flags & 0x08) ? u16() : 0;
    uint32_t ext = (flags & 0x04) ? u32() : 0;
    std::string out;
    bool wide = flags & 0x01;
    uint32_t left = cch;
    std::vector<uint16_t> units;
    while (left > 0 && !failed_) {
      if (part_ >= parts_.size()) {
        failed_ = true;
        break;
      }
      if (pos_ >= parts_[part_].size()) {
        ++part_;
        pos_ = 0;
        // Each continuation starts with the option byte; an empty one is damage.
        if (part_ >= parts_.size() || parts_[part_].empty()) {
          failed_ = true;
          break;
        }
        wide = parts_[part_][pos_++] & 0x01;
        continue;
      }
      const auto part = parts_[part_];
      const std::size_t width = wide ? 2 : 1;
      std::size_t n = std::min<std::size_t>(left, (part.size() - pos_) / width);
      if (n == 0) {  // half a wide character before the boundary: damaged
        failed_ = true;
        break;
      }
      for (std::size_t k = 0; k < n; ++k) {
        units.push_back(wide ? static_cast<uint16_t>(part[pos_] | (part[pos_ + 1] << 8))
                             : part[pos_]);
        pos_ += width;
      }
      left -= static_cast<uint32_t>(n);
    }
    append_utf16(out, units);
    skip(uint64_t{runs} * 4);
    skip(ext);
    return out;
  }

 private:
  std::vector<std::span<const uint8_t>> parts_;
  std::size_t part_ = 0;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

struct Sheet {
  std::string name;
  uint32_t offset = 0;
};

class BiffWorkbook final : public Workbook {
 public:
  BiffWorkbook(std::vector<uint8_t> stream, bool biff8)
      : stream_(std::move(stream)), biff8_(biff8) {}

  tl::expected<void, std::string> read_globals();

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.name);
    return names;
  }

  tl::expected<SheetCells, std::string> read_sheet(std::size_t index) override;

 private:
  // An 8-bit string of BIFF5, in the workbook's code page.
  std::string byte_string(std::span<const uint8_t> bytes) const {
    std::string out;
    append_codepage(out, bytes, codepage_);
    return out;
  }
  // The string of LABEL and STRING records.
  std::optional<std::string> label_string(std::vector<std::span<const uint8_t>> parts) const;

  std::vector<uint8_t> stream_;
  bool biff8_;
  unsigned codepage_ = 1252;
  std::vector<Sheet> sheets_;
  // The shared-string table (SST); sheets refer to it by index.
  std::shared_ptr<std::vector<std::string>> strings_ = std::make_shared<std::vector<std::string>>();
};

std::optional<std::string> BiffWorkbook::label_string(
    std::vector<std::span<const uint8_t>> parts) const {
  ContinuedReader reader(std::move(parts));
  uint16_t cch = reader.u16();
  if (biff8_) {
    std::string s = reader.unicode_string(cch);
    if (reader.failed()) return std::nullopt;
    return s;
  }
  std::vector<uint8_t> bytes;
  for (uint16_t i = 0; i < cch && !reader.failed(); ++i) bytes.push_back(reader.u8());
  if (reader.failed()) return std::nullopt;
  return byte_string(bytes);
}

tl::expected<void, std::string> BiffWorkbook::read_globals() {
  RecordReader records(stream_, 0);
  auto bof = records.next();
  if (!bof || bof->type != kBof) return tl::unexpected(std::string("BIFF: missing BOF record"));
  while (auto r = records.next()) {
    ByteCursor cur(r->data);
    switch (r->type) {
      case kEof:
        return {};
      case kFilePass:
        return tl::unexpected(std::string("BIFF: workbook is encrypted"));
      case kCodePage:
        codepage_ = cur.u16();
        break;
      case kBoundSheet: {
        Sheet sheet;
        sheet.offset = cur.u32();
        cur.u8();  // visibility: hidden sheets are read too
        cur.u8();  // sheet type: decided by the sheet's own BOF
        uint8_t cch = cur.u8();
        if (biff8_) {
          ContinuedReader names({r->data.subspan(std::min<std::size_t>(r->data.size(), 7))});
          sheet.name = names.unicode_string(cch);
        } else {
          sheet.name = byte_string(cur.bytes(cch));
        }
        sheets_.push_back(std::move(sheet));
        break;
      }
      case kSst: {
        ContinuedReader reader(records.continuation(r->data));
        reader.u32();  // total references
        uint32_t unique = reader.u32();
        // Each string takes at least three bytes, which bounds a lying count.
        strings_->reserve(std::min<std::size_t>(unique, stream_.size() / 3));
        for (uint32_t i = 0; i < unique && !reader.failed(); ++i) {
          uint16_t cch = reader.u16();
          std::string s = reader.unicode_string(cch);
          if (reader.failed()) break;
          strings_->push_back(std::move(s));
        }
        break;
      }
      default:
        break;
    }
  }
  // Tolerated: a globals substream cut short still names its sheets.
  return {};
}

tl::expected<SheetCells, std::string> BiffWorkbook::read_sheet(std::size_t index) {
  if (index >= sheets_.size()) return tl::unexpected(std::string("BIFF: no such sheet"));
  RecordReader records(stream_, sheets_[index].offset);
  auto bof = records.next();
  if (!bof || bof->type != kBof) return tl::unexpected(std::string("BIFF: sheet has no BOF"));
  SheetCells cells(strings_);
  // A chart sheet keeps its series' cached values in NUMBER and LABEL records; they are not
  // cells of the workbook.
  ByteCursor bof_fields(bof->data);
  bof_fields.u16();  // version
  if (bof_fields.u16() == kChartSubstream && bof_fields.ok()) return cells;
  // A formula cell whose text result follows in a STRING record.
  bool pending_string = false;
  uint32_t pending_row = 0, pending_col = 0;
  int depth = 1;
  auto add = [&](uint32_t row, uint32_t col, const CellValue& value) {
    cells.add(row, col, value);
  };
  while (depth > 0) {
    auto r = records.next();
    if (!r) break;  // a sheet cut short keeps the cells read so far
    if (r->type == kBof) {
      ++depth;  // an embedded chart: its records are not cells
      continue;
    }
    if (r->type == kEof) {
      --depth;
      continue;
    }
    if (depth != 1) continue;
    ByteCursor cur(r->data);
    switch (r->type) {
      case kNumber: {
        uint16_t row = cur.u16(), col = cur.u16();
        cur.u16();
        double v = cur.f64();
        if (cur.ok()) add(row, col, v);
        break;
      }
      case kRk: {
        uint16_t row = cur.u16(), col = cur.u16();
        cur.u16();
        uint32_t rk = cur.u32();
        if (cur.ok()) add(row, col, cell_from_rk(rk));
        break;
      }
      case kMulRk: {
        if (r->data.size() < 6) break;
        uint16_t row = cur.u16(), col = cur.u16();
        std::size_t count = (r->data.size() - 6) / 6;
        for (std::size_t k = 0; k < count; ++k) {
          cur.u16();
          uint32_t rk = cur.u32();
          if (cur.failed()) break;
          add(row, static_cast<uint32_t>(col + k), cell_from_rk(rk));
        }
        break;
      }
      case kLabelSst: {
        uint16_t row = cur.u16(), col = cur.u16();
        cur.u16();
        uint32_t isst = cur.u32();
        // The string stays in the table: many cells may show one long string.
        if (cur.ok()) cells.add_shared(row, col, isst);
        break;
      }
      case kLabel:
      case kRString: {
        uint16_t row = cur.u16(), col = cur.u16();
        cur.u16();
        if (cur.failed()) break;
        auto parts = records.continuation(r->data.subspan(6));
        if (auto s = label_string(std::move(parts))) add(row, col, std::move(*s));
        break;
      }
      case kBoolErr: {
        uint16_t row = cur.u16(), col = cur.u16();
        cur.u16();
        uint8_t value = cur.u8();
        uint8_t is_error = cur.u8();
        if (cur.failed()) break;
        CellError e;
        if (!is_error) {
          add(row, col, value != 0);
        } else if (cell_error_from_code(value, e)) {
          add(row, col, e);
        }
        break;
      }
      case kFormula: {
        uint16_t row = cur.u16(), col = cur.u16();
        cur.u16();
        auto result = cur.bytes(8);
        if (cur.failed()) break;
        pending_string = false;
        if (result[6] != 0xFF || result[7] != 0xFF) {
          ByteCursor number(result);
          add(row, col, number.f64());
          break;
        }
        CellError e;
        switch (result[0]) {
          case 0:  // the text follows in a STRING record
            pending_string = true;
            pending_row = row;
            pending_col = col;
            break;
          case 1:
            add(row, col, result[2] != 0);
            break;
          case 2:
            if (cell_error_from_code(result[2], e)) add(row, col, e);
            break;
          default:  // empty text
            break;
        }
        break;
      }
      case kString: {
        auto parts = records.continuation(r->data);
        if (!pending_string) break;
        if (auto s = label_string(std::move(parts))) {
          add(pending_row, pending_col, std::move(*s));
        }
        pending_string = false;
        break;
      }
      default:
        break;
    }
  }
  return cells;
}

}  // namespace

tl::expected<std::unique_ptr<Workbook>, std::string> parse_biff_stream(
    std::vector<uint8_t> stream) {
  ByteCursor head(stream);
  uint16_t type = head.u16();
  uint16_t len = head.u16();
  uint16_t version = head.u16();
  if (head.failed() || type != kBof || len < 4) {
    return tl::unexpected(std::string("BIFF: not a BIFF5 or BIFF8 workbook stream"));
  }
  if (version != 0x0600 && version != 0x0500) {
    return tl::unexpected(std::string("BIFF: unsupported version"));
  }
  auto workbook = std::make_unique<BiffWorkbook>(std::move(stream), version == 0x0600);
  auto globals = workbook->read_globals();
  if (!globals) return tl::unexpected(globals.error());
  return workbook;
}

WorkbookResult open_biff_bytes(std::vector<uint8_t> file_bytes) {
  auto file = CompoundFile::open(std::move(file_bytes));
  if (!file) return tl::unexpected(file.error());
  auto stream = file->read_stream("Workbook");
  if (!stream) stream = file->read_stream("Book");
  if (!stream) return tl::unexpected(std::string("BIFF: no Workbook stream"));
  return parse_biff_stream(std::move(*stream));
}

WorkbookResult open_biff_workbook(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(bytes.error().message);
  return open_biff_bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

}  // namespace folioscan
