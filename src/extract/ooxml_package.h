// Pieces shared by the Office Open XML workbook readers (xlsx and xlsb): relationship parts,
// part names, the "_xHHHH_" escapes of stored strings and the workbook over a package.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "src/extract/workbook.h"
#include "src/extract/zip_archive.h"

namespace folioscan {

// Relationship id -> target, from a ".rels" part.
tl::expected<std::map<std::string, std::string>, std::string> parse_relationships(
    std::string_view xml);

// The archive entry name of a relationship target, relative to the folder of the source part
// ("xl"), or absolute when it starts with '/'.
std::string resolve_part_name(std::string_view folder, std::string_view target);

// Replaces "_xHHHH_" escapes (used for characters XML cannot hold) by their character.
std::string unescape_ooxml(std::string_view text);

// A sheet named in the workbook part, and its archive entry.
struct SheetRef {
  std::string name;
  std::string part;  // empty when the relationship is missing
};

// Turns the bytes of one sheet part into its cells, given the workbook's shared strings.
using SheetPartParser = tl::expected<SheetCells, std::string> (*)(std::string_view part,
                                                                  SharedStrings shared_strings);

// A workbook whose sheet parts stay in the archive until asked for. Its own errors start with
// `format` ("xlsx: no sheet part"); those of `parse_sheet` are passed on as they are.
std::unique_ptr<Workbook> make_package_workbook(std::string format, ZipArchive zip,
                                                std::vector<SheetRef> sheets,
                                                SharedStrings shared_strings,
                                                SheetPartParser parse_sheet);

}  // namespace folioscan
