// Hit records: from stored documents to the JSON the page reads.
#include "src/search/engine/search_hit.h"

#include "engine/common/json.h"

namespace folioscan {

namespace {

// Drops separators and "." components at the end, as the last component of a path is found
// after them ("/docs/case/" and "/docs/case/." both end in "case").
std::string_view trim_path_end(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 1 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
}

}  // namespace

std::string parent_folder(std::string_view path) {
  std::string_view trimmed = trim_path_end(path);
  size_t slash = trimmed.rfind('/');
  // A bare name, an empty path and the root folder itself have no parent to show.
  if (slash == std::string_view::npos || trimmed == "/") return {};
  if (slash == 0) return "/";
  std::string_view parent = trim_path_end(trimmed.substr(0, slash));
  return std::string(parent);
}

std::optional<SearchHit> hit_from_document(vantrel::Field file_name_field,
                                           vantrel::Field file_path_field,
                                           const vantrel::VantrelDocument& doc) {
  const vantrel::OwnedValue* path_value = doc.get_first(file_path_field);
  const std::string* path = path_value != nullptr ? path_value->as_str() : nullptr;
  if (path == nullptr || path->empty()) return std::nullopt;
  SearchHit hit;
  const vantrel::OwnedValue* name_value = doc.get_first(file_name_field);
  if (name_value != nullptr) {
    if (const std::string* name = name_value->as_str()) hit.file_name = *name;
  }
  hit.file_path = *path;
  hit.parent_folder = parent_folder(*path);
  return hit;
}

void write_search_hits(std::string& out, std::span<const SearchHit> hits) {
  out.push_back('[');
  bool first = true;
  for (const SearchHit& hit : hits) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"file_name\":";
    vantrel::append_json_string(out, hit.file_name);
    out += ",\"file_path\":";
    vantrel::append_json_string(out, hit.file_path);
    out += ",\"parent_folder\":";
    vantrel::append_json_string(out, hit.parent_folder);
    out += ",\"snippet\":";
    vantrel::append_json_string(out, hit.snippet);
    out.push_back('}');
  }
  out.push_back(']');
}

std::string search_hits_json(std::span<const SearchHit> hits) {
  std::string out;
  write_search_hits(out, hits);
  return out;
}

}  // namespace folioscan
