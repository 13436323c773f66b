// Pieces shared by the Office Open XML workbook readers (xlsx and xlsb): relationship parts,
// part names and the "_xHHHH_" escapes of stored strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace folioscan {

// Relationship id -> target, from a ".rels" part.
tl::expected<std::map<std::string, std::string>, std::string> parse_relationships(
    std::string_view xml);

// The archive entry name of a relationship target, relative to the folder of the source part
// ("xl"), or absolute when it starts with '/'.
std::string resolve_part_name(std::string_view folder, std::string_view target);

// Replaces "_xHHHH_" escapes (used for characters XML cannot hold) by their character.
std::string unescape_ooxml(std::string_view text);

}  // namespace folioscan
