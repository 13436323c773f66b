// Hit records: which stored documents make a hit, the folder shown under it, and the JSON answer.
#include "src/search/engine/search_hit.h"

#include <gtest/gtest.h>

#include "engine/common/json.h"

namespace folioscan {
namespace {

// Fixed field ids. kBody is a field that `hit_from_document` does not read, so it must not change
// the result.
constexpr vantrel::Field kName = 0;
constexpr vantrel::Field kPath = 1;
constexpr vantrel::Field kBody = 5;

// Trailing separators and "/." are trimmed before and after the cut. "/docs//a.txt" is cut at its
// last slash to "/docs/" and then trimmed to "/docs". "//" trims down to the root, which has no
// parent.
TEST(ParentFolder, DropsTheLastComponent) {
  struct Case {
    const char* path;
    const char* parent;
  };
  const Case cases[] = {
      {"/docs/case/a.txt", "/docs/case"},
      {"/a.txt", "/"},
      {"a.txt", ""},
      {"", ""},
      {"/", ""},
      {"//", ""},
      {"/docs/case/", "/docs"},
      {"/docs/case//", "/docs"},
      {"/docs//a.txt", "/docs"},
      {"/docs/./a.txt", "/docs"},
      {"/docs/case/.", "/docs"},
      {"docs/a.txt", "docs"},
      {"/Akten/Müller & Söhne/brief.docx", "/Akten/Müller & Söhne"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

// Fields are added out of order, and each field's first value wins: a.txt and its path, not b.txt.
TEST(HitFromDocument, TakesFirstValuesAndDerivesTheFolder) {
  vantrel::VantrelDocument doc;
  doc.add_text(kBody, "text");
  doc.add_text(kName, "a.txt");
  doc.add_text(kPath, "/docs/case/a.txt");
  doc.add_text(kPath, "/other/b.txt");
  doc.add_text(kName, "b.txt");
  auto hit = hit_from_document(kName, kPath, doc);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (SearchHit{"a.txt", "/docs/case/a.txt", "/docs/case", ""}));
}

// Only the first path value is looked at. An empty or non-text first value gives no hit, even when
// a later value would be usable.
TEST(HitFromDocument, NeedsANonEmptyTextPath) {
  vantrel::VantrelDocument no_path;
  no_path.add_text(kName, "a.txt");
  EXPECT_FALSE(hit_from_document(kName, kPath, no_path));

  vantrel::VantrelDocument empty_path;
  empty_path.add_text(kPath, "");
  empty_path.add_text(kPath, "/later/value/is/not/looked/at.txt");
  EXPECT_FALSE(hit_from_document(kName, kPath, empty_path));

  vantrel::VantrelDocument number_path;
  number_path.add_field_value(kPath, vantrel::OwnedValue::u64(7));
  number_path.add_text(kPath, "/x.txt");
  EXPECT_FALSE(hit_from_document(kName, kPath, number_path));
}

// A non-text first name gives an empty name rather than the second value. A bare path "a.txt"
// gives an empty parent folder.
TEST(HitFromDocument, NameThatIsNoTextIsEmpty) {
  vantrel::VantrelDocument doc;
  doc.add_field_value(kName, vantrel::OwnedValue::u64(3));
  doc.add_text(kName, "second.txt");
  doc.add_text(kPath, "a.txt");
  auto hit = hit_from_document(kName, kPath, doc);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (SearchHit{"", "a.txt", "", ""}));
}

// No spaces or newlines between tokens, keys in a fixed order, and an empty snippet written as "".
TEST(SearchHitsJson, EmptyAndCompact) {
  EXPECT_EQ(search_hits_json({}), "[]");
  const std::vector<SearchHit> hits = {{"a.txt", "/d/a.txt", "/d", "x <mark>y</mark>"},
                                       {"b", "/b", "/", ""}};
  EXPECT_EQ(search_hits_json(hits),
            "[{\"file_name\":\"a.txt\",\"file_path\":\"/d/a.txt\",\"parent_folder\":\"/d\","
            "\"snippet\":\"x <mark>y</mark>\"},"
            "{\"file_name\":\"b\",\"file_path\":\"/b\",\"parent_folder\":\"/\",\"snippet\":\"\"}]");
}

TEST(SearchHitsJson, EscapesEveryTextAndReadsBack) {
  const SearchHit hit{"say \"hi\\\".txt", "/d/\x01\t\n\r\b\f.txt", "/Brief \xE2\x80\x9C\xC2\xA7",
                      "a\x1F<mark>\"</mark>\x7F"};
  std::string json = search_hits_json(std::vector<SearchHit>{hit});
  EXPECT_EQ(json,
            "[{\"file_name\":\"say \\\"hi\\\\\\\".txt\","
            "\"file_path\":\"/d/\\u0001\\t\\n\\r\\b\\f.txt\","
            "\"parent_folder\":\"/Brief \xE2\x80\x9C\xC2\xA7\","
            "\"snippet\":\"a\\u001f<mark>\\\"</mark>\x7F\"}]");
  auto parsed = vantrel::parse_json(json);
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->elements().size(), 1u);
  const vantrel::JsonValue& object = parsed->elements()[0];
  ASSERT_EQ(object.members().size(), 4u);
  const char* keys[] = {"file_name", "file_path", "parent_folder", "snippet"};
  const std::string* values[] = {&hit.file_name, &hit.file_path, &hit.parent_folder, &hit.snippet};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(object.members()[i].key, keys[i]);
    EXPECT_EQ(object.members()[i].value.as_string(), *values[i]);
  }
}

}  // namespace
}  // namespace folioscan
