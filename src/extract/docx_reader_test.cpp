// Word (docx) text: runs of the main document part, and the failures of the package.
#include "src/extract/docx_reader.h"

#include <gtest/gtest.h>

#include "src/extract/extract.h"
#include "src/extract/test_files.h"
#include "src/extract/zip_archive.h"

namespace folioscan {
namespace {

using testing::TempDir;

// The text, or the error kind and text: readable in a failure message.
std::string text_or_error(const ExtractResult<std::string>& result) {
  if (result) return *result;
  return "error " + std::to_string(static_cast<int>(result.error().kind)) + ": " +
         result.error().message;
}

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

constexpr char kWordNs[] = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Elements are known by namespace, whatever prefix the writer chose and however declarations
// nest; the prefix alone decides nothing.
TEST(DocxBodyText, ElementsAreMatchedByNamespace) {
  const std::string w = kWordNs;
  struct Case {
    const char* what;
    std::string xml;
    std::string text;
  };
  const Case cases[] = {
      {"default namespace",
       "<document xmlns=\"" + w +
           "\"><body><p><r><t>alpha</t><tab/><t>beta</t><br/><t>gamma</t></r></p></body>"
           "</document>",
       "alpha\tbeta\ngamma\n"},
      {"another prefix",
       "<ns0:document xmlns:ns0=\"" + w +
           "\"><ns0:body><ns0:p><ns0:r><ns0:t>alpha</ns0:t><ns0:tab/><ns0:t>beta</ns0:t>"
           "<ns0:cr/><ns0:t>gamma</ns0:t></ns0:r></ns0:p></ns0:body></ns0:document>",
       "alpha\tbeta\ngamma\n"},
      {"strict namespace",
       "<w:document xmlns:w=\"http://purl.oclc.org/ooxml/wordprocessingml/main\"><w:body><w:p>"
       "<w:r><w:t>strict</w:t><w:tab/><w:t>text</w:t></w:r></w:p></w:body></w:document>",
       "strict\ttext\n"},
      // "w" redeclared for one run: inside it "w:t" is another vocabulary's element, and the
      // declaration ends with the run.
      {"redeclared prefix",
       "<w:document xmlns:w=\"" + w + "\"><w:body><w:p><w:r><w:t>one</w:t></w:r>" +
           "<x:r xmlns:x=\"" + w +
           "\" xmlns:w=\"urn:example:other\"><w:t>hidden</w:t><x:t>two</x:t><w:tab/></x:r>"
           "<w:r><w:tab/><w:t>three</w:t></w:r></w:p></w:body></w:document>",
       "onetwo\tthree\n"},
      // A default namespace set and unset on nested elements; an empty element's declaration
      // holds for itself only.
      {"nested default namespaces",
       "<w:document xmlns:w=\"" + w + "\"><w:body><w:p><r xmlns=\"" + w + "\"><t>in</t>" +
           "<other xmlns=\"urn:example:other\"><t>out</t></other><tab/><t>side</t></r>" +
           "<w:r><w:tab xmlns:w=\"urn:example:other\"/><w:t>!</w:t></w:r>" +
           "<r xmlns=\"\"><t>none</t></r></w:p></w:body></w:document>",
       "in\tside!\n"},
      // Elements of other vocabularies named "t" are no text: VML, a custom namespace.
      {"other t elements",
       "<w:document xmlns:w=\"" + w +
           "\" xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:c=\"urn:example:custom\">"
           "<w:body><w:p><w:r><w:t>kept</w:t><v:t>vml</v:t></w:r><c:p><c:t>custom</c:t></c:p>"
           "</w:p></w:body></w:document>",
       "kept\n"},
      // Math and drawing text count under any prefix of their namespaces.
      {"math and drawing namespaces",
       "<w:document xmlns:w=\"" + w +
           "\" xmlns:om=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
           "xmlns:d=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:body><w:p>"
           "<om:oMath><om:r><om:t>x=1</om:t></om:r></om:oMath></w:p><d:p><d:r><d:t>shape</d:t>"
           "</d:r></d:p></w:body></w:document>",
       "x=1\nshape\n"},
      // Without any declaration the usual prefixes keep their usual meaning; others count for
      // nothing.
      {"undeclared prefixes",
       "<w:document><w:body><w:p><w:r><w:t>plain</w:t><w:tab/><q:t>no</q:t></w:r></w:p>"
       "<a:p><a:r><a:t>drawn</a:t></a:r></a:p></w:body></w:document>",
       "plain\t\ndrawn\n"},
      // A reference in the namespace name is resolved before it is compared.
      {"escaped namespace name",
       "<v:document xmlns:v=\"http://schemas.openxmlformats.org/wordprocessingml/2006/m&#97;in\">"
       "<v:body><v:p><v:r><v:t>escaped</v:t></v:r></v:p></v:body></v:document>",
       "escaped\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_or_error(docx_body_text(c.xml)), c.text) << c.what;
  }
}

// Characters that Word writes as elements of their own, and moved text, which Word keeps at
// both places while the change is tracked.
TEST(DocxBodyText, CharactersWrittenAsElementsAndMovedText) {
  struct Case {
    std::string inner;
    std::string text;
  };
  const Case cases[] = {
      {"<w:p><w:r><w:t>well</w:t><w:noBreakHyphen/><w:t>known</w:t></w:r></w:p>", "well-known\n"},
      {"<w:p><w:r><w:t>hyphen</w:t><w:softHyphen/><w:t>ation</w:t></w:r></w:p>", "hyphenation\n"},
      {"<w:p><w:r><w:t>Name</w:t><w:ptab w:relativeTo=\"margin\" w:alignment=\"right\" "
       "w:leader=\"none\"/><w:t>Page</w:t></w:r></w:p>",
       "Name\tPage\n"},
      // The old place is out, with everything in it; the range markers wrap nothing.
      {"<w:p><w:moveFromRangeStart w:id=\"1\" w:name=\"move1\"/><w:moveFrom w:id=\"2\">"
       "<w:r><w:t>moved</w:t><w:tab/><w:t>words</w:t><w:noBreakHyphen/></w:r></w:moveFrom>"
       "<w:moveFromRangeEnd w:id=\"1\"/><w:r><w:t>stay</w:t></w:r></w:p>"
       "<w:p><w:moveToRangeStart w:id=\"3\" w:name=\"move1\"/><w:moveTo w:id=\"4\"><w:r>"
       "<w:t>moved</w:t><w:tab/><w:t>words</w:t></w:r></w:moveTo><w:moveToRangeEnd w:id=\"3\"/>"
       "</w:p>",
       "stay\nmoved\twords\n"},
      // An empty "moveFrom" in the run properties of a paragraph mark opens nothing.
      {"<w:p><w:pPr><w:rPr><w:moveFrom w:id=\"5\" w:author=\"A\"/></w:rPr></w:pPr>"
       "<w:r><w:t>kept</w:t></w:r></w:p>",
       "kept\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_or_error(docx_body_text(body(c.inner))), c.text) << c.inner;
  }
}

// A declaration on each of many nested elements: a name is looked up in the bindings in scope as
// fast at any depth, whatever the declarations bind (another prefix, the text's own prefix again,
// a new prefix each level).
TEST(DocxBodyText, DeeplyNestedDeclarationsKeepTheirText) {
  constexpr int kLevels = 400'000;
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  struct Case {
    const char* what;
    std::string (*open)(int level, const std::string& uri);
  };
  const Case cases[] = {
      {"one other prefix",
       [](int, const std::string&) { return std::string("<w:r xmlns:y=\"urn:y\">"); }},
      {"the text's prefix again",
       [](int, const std::string& uri) { return "<w:r xmlns:w=\"" + uri + "\">"; }},
      {"a new prefix each level",
       [](int level, const std::string&) {
         return "<w:r xmlns:y" + std::to_string(level) + "=\"urn:y\">";
       }},
  };
  for (const auto& c : cases) {
    std::string xml = "<w:document xmlns:w=\"" + w + "\"><w:body><w:p>";
    for (int i = 0; i < kLevels; ++i) xml += c.open(i, w);
    xml += "<w:t>deep</w:t>";
    for (int i = 0; i < kLevels; ++i) xml += "</w:r>";
    xml += "<w:r><w:t>after</w:t></w:r></w:p></w:body></w:document>";
    // A walk whose cost grew with the depth would take minutes; the budget fails it in seconds.
    ExtractLimits limits({}, kMaxExtractedText, std::chrono::seconds(30));
    EXPECT_EQ(text_or_error(docx_body_text(xml, limits)), "deepafter\n") << c.what;
  }
}

// Prefixes that all share one std::hash value, as a file can choose them: each of 65,536 nested
// runs declares one (19 MB), and the innermost binds the Word namespace to another. A map that
// compared each declaration with every prefix in scope would take half a minute; nested, the
// walk's budget fails it within seconds, where on one element the declarations would be one event
// that no budget check cuts short.
TEST(DocxBodyText, PrefixesOfOneHashKeepTheirText) {
  constexpr int kChunks = 16;
  constexpr uint64_t kLevels = uint64_t{1} << kChunks;
  const std::string word = testing::same_hash_name(kChunks, 0);
  std::string xml = "<w:p>";
  for (uint64_t i = 1; i < kLevels; ++i) {
    xml += "<w:r xmlns:" + testing::same_hash_name(kChunks, i) + "=\"urn:y\">";
  }
  xml += "<w:r xmlns:" + word +
         "=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><" + word +
         ":t>deep</" + word + ":t></w:r>";
  for (uint64_t i = 1; i < kLevels; ++i) xml += "</w:r>";
  xml = body(xml + "<w:r><w:t>after</w:t></w:r></w:p>");
  ExtractLimits limits({}, kMaxExtractedText, std::chrono::seconds(10));
  EXPECT_EQ(text_or_error(docx_body_text(xml, limits)), "deepafter\n");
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

// Whatever the end records say of the number of entries, a package is read as libzip reads it:
// many parts, the zip64 form, a comment quoting another end record. What a hostile directory
// costs inside libzip is bounded by the reading process, which the caller can end.
TEST(ZipArchive, PackagesAreReadWhateverTheirEntryCount) {
  TempDir dir;
  const std::string document = body("<w:p><w:r><w:t>ok</w:t></w:r></w:p>");
  std::vector<std::pair<std::string, std::string>> many = {{"word/document.xml", document}};
  for (int i = 1; i < 20'000; ++i) many.emplace_back("x/" + std::to_string(i), "");
  const std::string one_part = testing::make_zip({{"word/document.xml", document}});
  const std::pair<const char*, std::string> cases[] = {
      {"many.docx", testing::make_zip(many)},
      {"zip64.docx", testing::in_zip64_form(one_part)},
      {"comment.docx", testing::with_quoting_comment(one_part, 60'000)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(text_or_error(extract_docx_text(dir.write(name, bytes))), "ok\n") << name;
  }
}

}  // namespace
}  // namespace folioscan
