// JSON paths inside JSON object fields. The path of a value is its keys joined by the byte 0x01;
// terms and column names of JSON fields start with it. `JsonPathWriter` builds it while a JSON
// object is walked (push a key, index the member, pop); `split_json_path` splits a path that a
// user wrote with dots ("a.b\.c" is the two keys "a" and "b.c").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

constexpr char kJsonPathSegmentSep = '\x01';
// Ends the path inside a JSON term; the leaf's type byte and value follow.
constexpr char kJsonEndOfPath = '\0';

class JsonPathWriter {
 public:
  // Appends a segment (after 0x01 unless the path is empty); with expand_dots, every '.' of the
  // segment becomes 0x01.
  void push(std::string_view segment);
  // Back to the length before the last push; nothing when nothing was pushed.
  void pop();
  void clear();
  // Applies to the segments pushed from now on.
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }

  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> stack_;
  bool expand_dots_ = false;
};

inline void push_json_path_segment(JsonPathWriter& writer, std::string_view segment) {
  writer.push(segment);
}
inline void pop_json_path_segment(JsonPathWriter& writer) { writer.pop(); }
inline void set_expand_dots(JsonPathWriter& writer, bool flag) { writer.set_expand_dots(flag); }

// Splits at every unescaped '.'; a backslash escapes the next character and is dropped (a
// trailing lone one too). The result always has at least one, possibly empty, segment.
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace vantrel
