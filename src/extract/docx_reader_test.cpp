// Word (docx) text: runs of the main document part, and the failures of the package.
#include "src/extract/docx_reader.h"

#include <gtest/gtest.h>

#include "src/extract/extract.h"
#include "src/extract/test_files.h"
#include "src/extract/zip_archive.h"

namespace folioscan {
namespace {

using testing::TempDir;

std::string body(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         std::string(inner) + "</w:body></w:document>";
}

TEST(DocxBodyText, Runs) {
  struct Case {
    std::string inner;
    std::string text;
  };
  const Case cases[] = {
      // Runs join as written: a word split by formatting stays one word.
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>lo</w:t></w:r></w:p>",
       "Hello\n"},
      {"<w:p><w:r><w:t xml:space=\"preserve\">Fish &amp; Chips for </w:t></w:r>"
       "<w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo R&amp;D.</w:t></w:r></w:p>",
       "Fish & Chips for Hello R&D.\n"},
      // The spaces inside a run are the document's own, at its ends too.
      {"<w:p><w:r><w:t xml:space=\"preserve\"> Hello </w:t></w:r></w:p>", " Hello \n"},
      {"<w:p><w:r><w:t>One</w:t></w:r><w:r><w:t xml:space=\"preserve\">   </w:t></w:r>"
       "<w:r><w:t>Two</w:t></w:r></w:p>",
       "One   Two\n"},
      // References, named and numeric, are the characters they name; an unknown one adds
      // nothing.
      {"<w:p><w:r><w:t>&#233;t&#xE9; &lt;b&gt; &quot;q&quot; &apos;s&apos; "
       "&nbsp;x</w:t></w:r></w:p>",
       "\u00e9t\u00e9 <b> \"q\" 's' x\n"},
      {"<w:p><w:r><w:t><![CDATA[raw <text>]]></w:t></w:r></w:p>", "raw <text>\n"},
      // Paragraph ends, tabs and breaks are white space; tab stops of a paragraph are not tabs.
      {"<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p>", "One\nTwo\n"},
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
       "<w:r><w:t>Name</w:t><w:tab/><w:t>Total</w:t><w:br/><w:t>next</w:t><w:cr/>"
       "<w:t>line</w:t></w:r></w:p>",
       "Name\tTotal\nnext\nline\n"},
      {"<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Hours</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r>"
       "<w:t>12</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
       "Hours\n12\n"},
      {"<w:p><w:pPr/></w:p>", "\n"},
      // Tracked changes: deleted text is out, inserted text is in, inside one word too.
      {"<w:p><w:r><w:t>re</w:t></w:r><w:del><w:r><w:delText>ad</w:delText></w:r></w:del>"
       "<w:ins><w:r><w:t>write</w:t></w:r></w:ins></w:p>",
       "rewrite\n"},
      // Field codes stay out; their shown result is text.
      {"<w:p><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:t>3</w:t></w:r></w:p>", "3\n"},
      // Math and drawing text ("*:t") count; a drawing's paragraphs end like the body's.
      {"<w:p><m:oMath><m:r><m:t>x=1</m:t></m:r></m:oMath><w:r><w:t>!</w:t></w:r></w:p>"
       "<a:p><a:r><a:t>shape</a:t></a:r></a:p>",
       "x=1!\nshape\n"},
      // An empty text element changes nothing; character data outside text elements is ignored.
      {"<w:p>loose &amp; free<w:r><w:t/></w:r></w:p>", "\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docx_body_text(body(c.inner)), c.text) << c.inner;
  }
}

TEST(DocxBodyText, TheBudgetAndTheStopRequestApply) {
  std::string inner;
  for (int i = 0; i < 20000; ++i)
    inner += "<w:p><w:r><w:t>word " + std::to_string(i) + "</w:t></w:r></w:p>";
  const std::string xml = body(inner);
  ExtractLimits small({}, 1000);
  auto over = docx_body_text(xml, small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ExtractError::Kind::Message);
  // Asked as the walk goes: a stop during it is seen before its end.
  int asked = 0;
  ExtractLimits stopping([&] { return ++asked >= 2; });
  auto stopped = docx_body_text(xml, stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ExtractError::Kind::Stopped);
  EXPECT_EQ(asked, 2);
}

TEST(DocxBodyText, MalformedXmlFails) {
  for (const char* inner : {"<w:p><w:r><w:t>x</w:r></w:p>", "<w:p><w:t>a & b</w:t></w:p>",
                            "<w:p><w:t>\xC3</w:t></w:p>", "<w:p><w:t>cut"}) {
    EXPECT_FALSE(docx_body_text(body(inner))) << inner;
  }
  EXPECT_FALSE(docx_body_text("<w:document><w:body><w:p"));
}

TEST(DocxReader, PackageFailures) {
  TempDir dir;
  const std::string xml = body("<w:p><w:r><w:t>ok</w:t></w:r></w:p>");
  EXPECT_EQ(
      extract_docx_text(dir.write("good.docx", testing::make_zip({{"word/document.xml", xml}}))),
      "ok\n");

  auto kind = [](const ExtractResult<std::string>& r) {
    return r ? std::string("text") : r.error().kind == ExtractError::Kind::Io ? "io" : "message";
  };
  EXPECT_EQ(kind(extract_docx_text(dir.write("plain.docx", "not a zip at all"))), "message");
  EXPECT_EQ(kind(extract_docx_text(dir.write("other.docx", testing::make_zip({{"a.txt", "x"}})))),
            "message");
  EXPECT_EQ(kind(extract_docx_text(
                dir.write("moved.docx", testing::make_zip({{"word/document2.xml", xml}})))),
            "message");
  EXPECT_EQ(kind(extract_docx_text(
                dir.write("case.docx", testing::make_zip({{"Word/Document.xml", xml}})))),
            "message");
  EXPECT_EQ(kind(extract_docx_text(dir.path() / "missing.docx")), "io");
  EXPECT_EQ(extract_text(dir.write("bad.docx", testing::make_zip({{"word/document.xml", "<a>"}}))),
            ExtractionOutcome::of_text(""));
  EXPECT_EQ(
      extract_text(dir.write("bad2.docx", testing::make_zip({{"word/document.xml", "</a>"}}))),
      ExtractionOutcome::failed());
}

TEST(DocxReader, DamagedEntryDataIsAnIoFailure) {
  TempDir dir;
  std::string zip = testing::make_zip({{"word/document.xml", body("<w:t>checksum</w:t>")}});
  // Flip one byte of the stored entry's data: the checksum no longer matches.
  auto at = zip.find("checksum");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'C';
  auto result = extract_docx_text(dir.write("crc.docx", zip));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ExtractError::Kind::Io);
}

TEST(ZipArchive, EntriesAreCappedByWhatActuallyInflates) {
  TempDir dir;
  // 4 MiB of zeros deflate to a few KiB; with a 1 MiB ceiling the entry is refused.
  const std::string big(4 << 20, '\0');
  auto path = dir.write("bomb.docx", testing::make_zip({{"word/document.xml", big}}, true));
  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive);
  auto capped = archive->read("word/document.xml", 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, ExtractError::Kind::Io);
  auto whole = archive->read("word/document.xml", 4 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), big.size());
}

}  // namespace
}  // namespace folioscan
