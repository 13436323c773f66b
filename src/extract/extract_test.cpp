// Dispatch by extension, plain text and web pages, and the outcome guard.
#include "src/extract/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/extract/file_bytes.h"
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

TEST(ExtractText, OnlyRegularFilesAreRead) {
  // A FIFO used to block for ever in open, a link to a device to read until memory ran out.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "x.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "x.txt", dir.path() / "fifo.docx");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.txt");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.pdf");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.xls");
  std::filesystem::create_symlink("/dev/null", dir.path() / "null.md");
  std::filesystem::create_directory(dir.path() / "folder.xlsx");
  for (const char* name :
       {"x.txt", "fifo.docx", "zero.txt", "zero.pdf", "zero.xls", "null.md", "folder.xlsx"}) {
    EXPECT_EQ(extract_text(dir.path() / name), ExtractionOutcome::failed()) << name;
  }
  auto refused = read_file_bytes(dir.path() / "zero.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not a regular file");
  // A link to a regular file is followed.
  std::filesystem::create_symlink(dir.write("real.txt", "ok"), dir.path() / "link.txt");
  EXPECT_EQ(extract_text(dir.path() / "link.txt"), ExtractionOutcome::of_text("ok"));
}

TEST(ExtractText, WholeFileReadsStopAtTheirLimit) {
  TempDir dir;
  auto path = dir.write("four.txt", "abcd");
  EXPECT_EQ(read_utf8_file(path, 4), std::string("abcd"));
  auto over = read_utf8_file(path, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file too large");
}

TEST(ExtractText, AStopRequestGivesStoppedNotFailed) {
  TempDir dir;
  auto path = dir.write("notes.txt", "text");
  int asked = 0;
  EXPECT_EQ(extract_text(path, [&] { return ++asked > 0; }), ExtractionOutcome::stopped());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(extract_text(path, [] { return false; }), ExtractionOutcome::of_text("text"));
  // Kinds that are not read are not asked about.
  EXPECT_EQ(extract_text(dir.path() / "photo.jpeg", [] { return true; }),
            ExtractionOutcome::not_supported());
}

}  // namespace
}  // namespace folioscan
