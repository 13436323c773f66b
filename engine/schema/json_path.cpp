/*
 * `JsonPathWriter` keeps the path text plus a stack of lengths. Each push records the length
 * before it, and pop restores that length, so pushes and pops nest like the keys of the walked
 * object. `split_json_path` is separate from the writer and splits dotted user text.
 */
#include "engine/schema/json_path.h"

#include <algorithm>

#include "engine/common/panic.h"

namespace vantrel {

void JsonPathWriter::push(std::string_view segment) {
  // The length is recorded before the separator, so pop removes the separator as well.
  stack_.push_back(path_.size());
  if (!path_.empty()) path_.push_back(kJsonPathSegmentSep);
  size_t start = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    // Only the newly appended segment is rewritten; earlier segments keep their dots.
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(start), path_.end(), '.',
                 kJsonPathSegmentSep);
  }
}

void JsonPathWriter::pop() {
  if (stack_.empty()) return;
  size_t len = stack_.back();
  stack_.pop_back();
  // Asserts that the cut falls on a UTF-8 character boundary, meaning the byte there is not a
  // continuation byte (10xxxxxx).
  VANTREL_ASSERT(len >= path_.size() || (static_cast<unsigned char>(path_[len]) & 0xC0) != 0x80,
                 "assertion failed: self.is_char_boundary(new_len)");
  path_.resize(std::min(len, path_.size()));
}

void JsonPathWriter::clear() {
  path_.clear();
  stack_.clear();
}

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      current.clear();
    } else if (c == '\\') {
      // The escaped character is taken literally on the next pass. A trailing backslash only sets
      // the flag, so it is dropped.
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  // The last segment is always added, so "" gives {""} and "a." gives {"a", ""}.
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace vantrel
