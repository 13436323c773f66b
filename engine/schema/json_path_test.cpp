/*
 * Tests `JsonPathWriter` through its free-function wrappers: nesting, dot expansion toggling,
 * empty and multi-byte segments, extra pops and clear. Also checks `split_json_path` against a
 * table of user paths, and the `Facet` display, debug and encoded forms.
 */
#include "engine/schema/json_path.h"

#include <gtest/gtest.h>

#include "engine/schema/facet.h"

namespace vantrel {
namespace {

TEST(JsonPathWriterTest, PushPopAndDotExpansion) {
  JsonPathWriter w;
  push_json_path_segment(w, "x");
  EXPECT_EQ(w.as_str(), "x");  // no separator before the first segment

  set_expand_dots(w, true);
  // With expansion on, the dot becomes the separator, so one push adds two path segments that a
  // single pop removes.
  push_json_path_segment(w, "a.b");
  EXPECT_EQ(w.as_str(),
            "x\x01"
            "a\x01"
            "b");
  pop_json_path_segment(w);
  EXPECT_EQ(w.as_str(), "x");

  set_expand_dots(w, false);
  push_json_path_segment(w, "a.b");
  EXPECT_EQ(w.as_str(),
            "x\x01"
            "a.b");
  pop_json_path_segment(w);

  // An empty segment still adds a separator because the path is not empty.
  push_json_path_segment(w, "");
  EXPECT_EQ(w.as_str(), "x\x01");
  push_json_path_segment(w, "é");
  // "é" is two UTF-8 bytes, so its pop exercises the character-boundary assertion.
  EXPECT_EQ(w.as_str(), "x\x01\x01é");
  pop_json_path_segment(w);
  pop_json_path_segment(w);
  // These three pops undo "é", "" and "x" in that order.
  pop_json_path_segment(w);
  EXPECT_EQ(w.as_str(), "");
  pop_json_path_segment(w);  // nothing pushed: no effect
  EXPECT_EQ(w.as_str(), "");

  push_json_path_segment(w, "k");
  // Clear also empties the length stack, so the next push starts a new path without a separator.
  w.clear();
  push_json_path_segment(w, "m");
  EXPECT_EQ(w.as_str(), "m");
}

TEST(JsonPathTest, SplitUserPaths) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"a.b", {"a", "b"}},       {"a\\.b", {"a.b"}},    {"a\\\\b", {"a\\b"}},
      {"a..b", {"a", "", "b"}},  {".a", {"", "a"}},     {"", {""}},
      {"a\\.b.c", {"a.b", "c"}}, {"a.b\\", {"a", "b"}}, {"a.", {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_json_path(c.path), c.segments) << c.path;
}

TEST(FacetTest, DisplayEscapesSeparators) {
  EXPECT_EQ(Facet::root().to_string(), "/");
  EXPECT_EQ(Facet::from_segments({""}).to_string(), "/");
  EXPECT_EQ(Facet::from_segments({"a", "b/c"}).to_string(), "/a/b\\/c");
  EXPECT_EQ(Facet::from_segments({"x\\y"}).to_string(), "/x\\/y");
  EXPECT_EQ(Facet::from_segments({"a", "b"}).debug(), "Facet(/a/b)");
  // The explicit length keeps the embedded NUL separator in the expected string.
  EXPECT_EQ(Facet::from_segments({"a", "b"}).encoded_str(), std::string("a\0b", 3));
  EXPECT_TRUE(Facet::root().is_root());
}

}  // namespace
}  // namespace vantrel
