// Dispatch by extension, plain text and web pages, and the outcome guard.
#include "src/extract/extract.h"

#include <gtest/gtest.h>

#include "src/extract/html_text.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

using testing::TempDir;

TEST(ExtensionRule, NamesAndExtensions) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"README", std::nullopt},      {".md", std::nullopt},
      {".profile", std::nullopt},    {"notes.", ""},
      {"dir/..", std::nullopt},      {"..", std::nullopt},
      {"/", std::nullopt},           {"", std::nullopt},
      {".", std::nullopt},           {"Notes.TXT", "txt"},
      {"Report.PDF", "pdf"},         {"archive.tar.gz", "gz"},
      {"backup.doc.bak", "bak"},     {"dir/report.docx/", "docx"},
      {"dir/report.docx/.", "docx"}, {"dir.d/file", std::nullopt},
      {"..hidden", "hidden"},        {"\xFF\xFEname.txt", "txt"},
      {"name.t\xFFt", std::nullopt}, {"Ärger.ÄB", "Äb"},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
  }
}

TEST(ExtensionRule, SupportedKinds) {
  for (const char* name :
       {"a.md", "a.txt", "a.htm", "a.html", "a.pdf", "a.doc", "a.docx", "a.xls", "a.XLSX"}) {
    EXPECT_TRUE(is_supported_extension(name)) << name;
  }
  for (const char* name : {"a.jpeg", "a.ods", "a.xlsb", "a.", "README", "a.doc.bak"}) {
    EXPECT_FALSE(is_supported_extension(name)) << name;
  }
}

TEST(ExtractText, UnsupportedNamesDoNotTouchTheFile) {
  // None of these exist: NotSupported must come from the name alone.
  for (const char* name : {"README", ".md", "notes.", "dir/..", "photo.jpeg", "backup.doc.bak",
                           "/nonexistent/name.t\xFFt"}) {
    EXPECT_EQ(extract_text(name), ExtractionOutcome::not_supported()) << name;
  }
}

TEST(ExtractText, PlainTextIsReturnedByteForByte) {
  TempDir dir;
  const std::string body = "\xEF\xBB\xBF  Hello\r\n\tWorld  \n\n";
  EXPECT_EQ(extract_text(dir.write("Notes.TXT", body)), ExtractionOutcome::of_text(body));
  EXPECT_EQ(extract_text(dir.write("readme.md", "# Title\n")),
            ExtractionOutcome::of_text("# Title\n"));
  EXPECT_EQ(extract_text(dir.write("empty.txt", "")), ExtractionOutcome::of_text(""));
  // Invalid bytes before the last dot do not matter.
  EXPECT_EQ(extract_text(dir.write("\xFF\xFEname.txt", "ok")), ExtractionOutcome::of_text("ok"));
}

TEST(ExtractText, FailuresOfTextFiles) {
  TempDir dir;
  EXPECT_EQ(extract_text(dir.write("bad.txt", "ab\xFF")), ExtractionOutcome::failed());
  EXPECT_EQ(extract_text(dir.write("bad.html", "<p>\xC3</p>")), ExtractionOutcome::failed());
  EXPECT_EQ(extract_text(dir.path() / "missing.txt"), ExtractionOutcome::failed());
  EXPECT_EQ(extract_text(dir.path() / "missing.docx"), ExtractionOutcome::failed());
  EXPECT_EQ(extract_text(dir.path() / "missing.pdf"), ExtractionOutcome::failed());
  EXPECT_EQ(extract_text(dir.path() / "missing.doc"), ExtractionOutcome::failed());
  EXPECT_EQ(extract_text(dir.path() / "missing.xls"), ExtractionOutcome::failed());
  std::filesystem::create_directory(dir.path() / "folder.txt");
  EXPECT_EQ(extract_text(dir.path() / "folder.txt"), ExtractionOutcome::failed());
}

TEST(HtmlText, StripsTagsAndJoinsWhiteSpace) {
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"<p>Hello</p><p>World</p>", "HelloWorld"},
      {"<p>Hello</p>\n<p>World</p>", "Hello World"},
      {"a > b", "a b"},
      {"x < y", "x"},
      {"Fish &amp; Chips", "Fish &amp; Chips"},
      {"<html>\n  <body> </body>\n</html>\n", ""},
      {"", ""},
      {"<style>p{color:red}</style>Text<!-- note -->", "p{color:red}Text"},
      {"one\xC2\xA0two\xE3\x80\x80three\xE2\x80\xA8"
       "four",
       "one two three four"},
      {"  lead\t\ttrail \r\n", "lead trail"},
      {"caf\xC3\xA9 <b>cr\xC3\xA8"
       "me</b>",
       "caf\xC3\xA9 cr\xC3\xA8"
       "me"},
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_whitespace(strip_tags(c.html)), c.text) << c.html;
  }
}

TEST(ExtractText, WebPagesGoThroughTheStripper) {
  TempDir dir;
  EXPECT_EQ(extract_text(dir.write("page.HTML", "<h1>Title</h1>\n<p>Body &lt; text</p>")),
            ExtractionOutcome::of_text("Title Body &lt; text"));
  EXPECT_EQ(extract_text(dir.write("page.htm", "<br/>\n <br/>")), ExtractionOutcome::of_text(""));
}

}  // namespace
}  // namespace folioscan
