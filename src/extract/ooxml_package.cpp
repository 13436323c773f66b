// Pieces shared by the Office Open XML workbook readers.
#include "src/extract/ooxml_package.h"

#include <vector>

#include "engine/common/utf8.h"
#include "src/extract/xml_reader.h"

namespace folioscan {

// Reads the package parts that Office Open XML workbooks share: a relationships part becomes an
// id-to-target map, a target becomes a normalized archive entry name, and "_xHHHH_" escapes in
// stored text become characters. make_package_workbook wraps an opened zip, the sheet list and the
// shared strings in a PackageWorkbook. Its read_sheet reads a sheet's entry from the archive only
// when asked and hands the bytes to the supplied parser. Errors raised by the workbook itself are
// prefixed with the format name.
tl::expected<std::map<std::string, std::string>, std::string> parse_relationships(
    std::string_view xml) {
  std::map<std::string, std::string> out;
  XmlReader reader(xml);
  for (;;) {
    auto event = reader.next();
    // Malformed XML ends the parse with the reader's error, and the partial map is dropped.
    if (!event) return tl::unexpected(event.error());
    if (event->kind == XmlEventKind::Eof) return out;
    if ((event->kind == XmlEventKind::Start || event->kind == XmlEventKind::Empty) &&
        xml_local_name(event->name) == "Relationship") {
      auto id = xml_attribute(event->content, "Id");
      auto target = xml_attribute(event->content, "Target");
      // A relationship missing either attribute is skipped; with a duplicate Id, emplace keeps the
      // first target.
      if (id && target) out.emplace(std::move(*id), std::move(*target));
    }
  }
}

std::string resolve_part_name(std::string_view folder, std::string_view target) {
  // Example: folder "xl/worksheets" and target "../media/a.png" join to
  // "xl/worksheets/../media/a.png", whose ".." pops "worksheets" to give "xl/media/a.png".
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(folder) + "/" + std::string(target);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Using `<=` lets the segment after the last slash be taken; a ".." at the root pops nothing, so
  // a name never climbs above the archive.
  while (pos <= joined.size()) {
    std::size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

std::string unescape_ooxml(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  while (i < text.size()) {
    // Exactly four hex digits are required: "_x0041_" becomes "A", while "_x41_" is copied as is.
    if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && hex(text[i + 2]) &&
        hex(text[i + 3]) && hex(text[i + 4]) && hex(text[i + 5]) && text[i + 6] == '_') {
      char32_t cp =
          static_cast<char32_t>(std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16));
      vantrel::utf8::append(cp, out);
      i += 7;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

namespace {

class PackageWorkbook final : public Workbook {
 public:
  PackageWorkbook(std::string format, ZipArchive zip, std::vector<SheetRef> sheets,
                  SharedStrings strings, SheetPartParser parse_sheet)
      : format_(std::move(format)),
        zip_(std::move(zip)),
        sheets_(std::move(sheets)),
        strings_(std::move(strings)),
        parse_sheet_(parse_sheet) {}

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.name);
    return names;
  }

  tl::expected<SheetCells, std::string> read_sheet(std::size_t index) override {
    // An out-of-range index and a sheet without a resolved part give the same error.
    if (index >= sheets_.size() || sheets_[index].part.empty()) return error("no sheet part");
    // Nothing is cached, so each call reads and parses the entry again.
    auto part = zip_.read(sheets_[index].part);
    if (!part) return error(part.error().message);
    return parse_sheet_(*part, strings_);
  }

 private:
  tl::unexpected<std::string> error(const std::string& text) const {
    return tl::unexpected(format_ + ": " + text);
  }

  std::string format_;
  ZipArchive zip_;
  std::vector<SheetRef> sheets_;
  SharedStrings strings_;
  SheetPartParser parse_sheet_;
};

}  // namespace

std::unique_ptr<Workbook> make_package_workbook(std::string format, ZipArchive zip,
                                                std::vector<SheetRef> sheets,
                                                SharedStrings shared_strings,
                                                SheetPartParser parse_sheet) {
  return std::make_unique<PackageWorkbook>(std::move(format), std::move(zip), std::move(sheets),
                                           std::move(shared_strings), parse_sheet);
}

}  // namespace folioscan
