// `SearchHit`: one result shown on the page (file name, its folder, its path and an HTML snippet),
// how a stored index document becomes one, and the JSON array that search_documents answers.
// Both search modes build their hits with `hit_from_document` and fill in the snippet themselves.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/schema/schema.h"
#include "engine/schema/value.h"

namespace folioscan {

struct SearchHit {
  std::string file_name;
  std::string file_path;
  std::string parent_folder;
  // HTML: document text escaped, the matches wrapped in <mark> and </mark>.
  std::string snippet;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The folder shown under a hit: the path without its last component, separators at the end
// ignored. Empty for a bare name, an empty path and the root folder; "/" for a path directly
// under the root.
std::string parent_folder(std::string_view path);

// A hit with an empty snippet, from the first stored `file_path` value (which must be a non-empty
// text, else there is no hit) and the first stored `file_name` value (empty when absent or not a
// text).
std::optional<SearchHit> hit_from_document(vantrel::Field file_name_field,
                                           vantrel::Field file_path_field,
                                           const vantrel::VantrelDocument& doc);

// The answer of search_documents: compact "[{...},{...}]", each object with the keys file_name,
// file_path, parent_folder and snippet in that order; "[]" when there is no hit.
void write_search_hits(std::string& out, std::span<const SearchHit> hits);
std::string search_hits_json(std::span<const SearchHit> hits);

}  // namespace folioscan
