// Dispatch by extension, plain text and web pages, and the outcome guard.
#include "src/extract/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "src/extract/extract_limits.h"
#include "src/extract/file_bytes.h"
#include "src/extract/html_text.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

using testing::prose;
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

std::string page_text_or_error(ExtractResult<std::string> text) {
  return text ? *text : "error: " + text.error().message;
}

std::string shown_text(std::string_view html) {
  ExtractLimits limits;
  return page_text_or_error(html_page_text(html, limits));
}

// The text as the parser alone gives it, for the runs the reader takes past the parser.
std::string parser_text(std::string_view html) {
  ExtractLimits limits;
  return page_text_or_error(html_page_text_parser_only(html, limits));
}

// The text through the parser's interface alone, as on a libxml2 the reader was not verified
// with.
std::string plain_text(std::string_view html) {
  ExtractLimits limits;
  return page_text_or_error(html_page_text_plain(html, limits));
}

// The three readings of a page, for tests that hold each to what it must give.
using PageReader = ExtractResult<std::string> (*)(std::string_view, ExtractLimits&);
constexpr PageReader kPageReaders[] = {html_page_text, html_page_text_parser_only,
                                       html_page_text_plain};

// A page and the text it shows; `plain` is the text of libxml2 2.9.14 through its interface
// alone where that differs.
struct ShownCase {
  std::string html;
  std::string text;
  std::optional<std::string> plain = std::nullopt;
};

void expect_shown(std::span<const ShownCase> cases) {
  const bool verified = html_reader_uses_libxml2_internals();
  for (const auto& c : cases) {
    const std::string plain = plain_text(c.html);
    if (verified) {
      EXPECT_EQ(shown_text(c.html), c.text) << c.html.substr(0, 80);
      EXPECT_EQ(plain, c.plain.value_or(c.text)) << "plain: " << c.html.substr(0, 80);
    } else {
      // Another version reads every page plainly; what it gives where 2.9.14 differs is its own.
      EXPECT_EQ(shown_text(c.html), plain) << c.html.substr(0, 80);
      if (!c.plain) {
        EXPECT_EQ(plain, c.text) << "plain: " << c.html.substr(0, 80);
      }
    }
  }
}

void expect_shown(std::initializer_list<ShownCase> cases) {
  expect_shown(std::span<const ShownCase>(cases.begin(), cases.size()));
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(HtmlText, TheWordsABrowserShows) {
  expect_shown({
      // Blocks and line breaks separate words; inline elements inside a word do not.
      {"<p>Hello</p><p>World</p>", "Hello World"},
      {"<p>Hello</p>\n<p>World</p>", "Hello World"},
      {"<ul><li>capybara</li><li>html</li></ul><table><tr><td>a</td><td>b</td></tr></table>",
       "capybara html a b"},
      {"one<br>two<br/>three<hr>four<div>five</div>six", "one two three four five six"},
      {"<h1>Title</h1>Body", "Title Body"},
      {"<p>Hel<b>lo</b> w<i>or</i><span>ld</span> <a href=\"x\">li</a>nk</p>", "Hello world link"},
      // References are decoded, named and numeric; an unknown one stays as written.
      {"Fish &amp; Chips R&amp;D &lt;script&gt;", "Fish & Chips R&D <script>"},
      {"caf&eacute; &#233;t&#xE9; &copy;&nbsp;2024 &bogus; a&b",
       "caf\u00e9 \u00e9t\u00e9 \u00a9 2024 &bogus; a&b"},
      // Script, style, template and comments show nothing, not even a separator.
      {"<style>p{color:red}</style>Text<!-- note -->ual<script>var x = '<p>';</script>", "Textual"},
      {"a<template><p>hidden</p></template>b <noscript>shown</noscript>", "ab shown"},
      // A '<' that opens no tag is text, and so is a lone '>'.
      {"x < y", "x < y"},
      {"a > b", "a > b"},
      {"1 <2 and 3<= 4", "1 <2 and 3<= 4"},
      // Pages of tags and white space only, and nothing.
      {"<html>\n  <body> </body>\n</html>\n", ""},
      {"<br/>\n <br/>", ""},
      {"", ""},
      // Unicode white space joins like spaces; other characters stay.
      {"one\xC2\xA0two\xE3\x80\x80three\xE2\x80\xA8"
       "four",
       "one two three four"},
      {"  lead\t\ttrail \r\n", "lead trail"},
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // U+200B is not white space
      // A byte-order mark is not shown.
      {"\xEF\xBB\xBF<p>bom</p>", "bom"},
      // The page is UTF-8 whatever it declares.
      {"<meta charset=\"iso-8859-1\"><p>caf\xC3\xA9</p>", "caf\u00e9"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><p>cr\xC3\xA8me</p>", "cr\u00e8me"},
      // Unclosed tags are closed and stray end tags ignored, as a browser does.
      {"<p>one<p>two</b></div>three", "one twothree"},
      {"<title>Manual</title><pre>  code\n  block</pre>", "Manual code block"},
  });
}

TEST(HtmlText, LongPagesAreReadToTheEnd) {
  // A run of text, an attribute (an inline image) and a nesting far beyond the parser's usual
  // limits; the words after them are still found.
  const std::string run(20 << 20, 'x');
  const std::string nesting = [] {
    std::string open, close;
    for (int i = 0; i < 5000; ++i) open += "<span>", close += "</span>";
    return open + "deep" + close;
  }();
  for (const PageReader read : kPageReaders) {
    ExtractLimits limits;
    const std::string long_run = page_text_or_error(read("<p>" + run + "</p><p>end</p>", limits));
    EXPECT_EQ(long_run.size(), run.size() + 4);
    EXPECT_TRUE(long_run.starts_with("xxx") && long_run.ends_with("x end"));
    EXPECT_EQ(
        page_text_or_error(read("<img src=\"data:image/png;base64," + run + "\">after", limits)),
        "after");
    EXPECT_EQ(page_text_or_error(read(nesting + " after", limits)), "deep after");
  }
}

TEST(HtmlText, TextAfterThePagesEndTagIsShown) {
  expect_shown({
      {"<html><body><p>one</p></body></html><p>two</p>", "one two"},
      // A stray early end tag, and pages joined into one file.
      {"<p>one</p></html><p>two</p>", "one two"},
      {"x</html>y</body>z", "x yz"},
      {"<html><body><p>one</p></body></html>\n<!-- c -->\n<html><body><p>two</p></body></html>",
       "one two"},
      // Inside textarea and xmp the end tag closes them too, but the page goes on.
      {"<textarea>a</html>b</textarea>c", "a bc"},
      {"<html><body><xmp>a</html>b</xmp>c</body></html>", "a bc"},
  });
}

// The parser alone shows such a declaration as text (hiding it moves the parser's input), so a
// libxml2 the reader was not verified with shows it.
TEST(HtmlText, MarkupDeclarationsAreHidden) {
  expect_shown({
      // What word processors write on every list item, and CDATA outside foreign content: up
      // to the next '>', as a browser reads them.
      {"<![if !supportLists]>1. <![endif]>First item <![CDATA[hidden]]> after",
       "1. First item after",
       "< ![if !supportLists]>1. <![endif]>First item <![CDATA[hidden]]> after"},
      {"<p><![if !supportMisalignedColumns]><![endif]>cell</p>", "cell",
       "<![if !supportMisalignedColumns]><![endif]>cell"},
      {"a<!>b", "ab", "a<!>b"},
      {"a<!->b<!--c-->d", "abd", "a<!->bd"},
      {"a <! b > c", "a c", "a <! b > c"},
      {"<title>T<!x>U</title>V", "TU V", "T<!x>U V"},
      // Without a '>' the declaration runs to the end of the page.
      {"a<!b c", "a", "a<!b c"},
      // A '<' decoded from a reference is text, even right before a declaration.
      {"&lt;<!x>y", "<y", "<<!x>y"},
      {"&#60<!x>y", "<y", "<<!x>y"},
      {"&lt;!x>y", "<!x>y"},
      // Comments, a late DOCTYPE and '<' that open nothing are as they were.
      {"<p>x</p><!DOCTYPE html><p>y</p>", "x y"},
      {"1 <2 and 3<= 4 <", "1 <2 and 3<= 4 <"},
      {"<script>if (a<!b) x()</script>after", "after"},
  });
}

TEST(HtmlText, AmpersandsThatStartNoReferenceAreText) {
  const std::string run(200000, '&');  // longer than one take
  expect_shown({
      {"a&&&b", "a&&&b"},
      {"&&&amp;&&#65;&&x&&x;&& & &", "&&&&A&&x&&x;&& & &"},
      {"&&\u00e9t\u00e9 &&_x &&:y &&", "&&\u00e9t\u00e9 &&_x &&:y &&"},
      {"<p>&&&</p><template>&&&</template>&&<script>&&</script>", "&&& &&"},
      {"<p title=\"&&&\">&&" + run + "x</p>", "&&" + run + "x"},
  });
}

// Runs of references the parser reports errors for (or looks up in vain) are taken past it; the
// text must be the parser's own, wherever a run starts and ends, whatever surrounds it.
TEST(HtmlText, RunsTakenPastTheParserGiveItsOwnText) {
  const std::size_t kAcrossATake = (std::size_t{64} << 10) / 3 + 7;
  // The parser's text, spelled out for the short cases.
  const ShownCase cases[] = {
      {"a&#b&#&#;&#x;&#X&#xg;c", "abg;c"},
      {"&#&#65;&#x41;&#;&#x;&amp;&#", "AA&"},
      {"x&a;&b;&amp;&c;;&lt;&d", "x&a;&b;&&c;;<&d"},
      {"&zz &notin &notin; &notit; &AMP; &thetasym; &a.b-c:d; &_:",
       "&zz &notin \u2209 &notit; "
       "&AMP; \u03d1 &a.b-c:d; &_:"},
      {"&a;&b\u00e9;&c;\r\n&d;\x01&e;\t&f", "&a;&b\u00e9;&c; &d;&e; &f"},
      {"<p title=\"&#&#;&#x&#x;&#X;x\">&#&#;y</p>&a;<b>&b;</b>&#", "y &a;&b;"},
      {"<a href=&#&#&#>t</a><meta content=\"&#&#;\">&q;<p>&r;&s;</p>", "t&q; &r;&s;"},
      {"<script>&a;&#&#;</script><style>&#;&b;</style>&c;<template>&d;</template>", "&c;"},
      // Ends of the page: a reference, a name or an '&' cut by it.
      {"&a;&b", "&a;&b"},
      {"&a;&", "&a;&"},
      {"&a;&#", "&a;"},
      {"&#;&#x", ""},
      {"&#;&#x;", ""},
      // Longer than one take, and ending in each way a take can end.
      {repeated("&#;", kAcrossATake) + "&#65;", "A"},
      {repeated("&a;", kAcrossATake) + "&amp;x", repeated("&a;", kAcrossATake) + "&x"},
      {repeated("&#x", kAcrossATake), ""},
      {repeated("&q", kAcrossATake) + "\u00e9", repeated("&q", kAcrossATake) + "\u00e9"},
      // Given the page in pieces, the parser ends a value at a piece's end inside such a run (it
      // reads no further for a reference without digits) and shows the rest of the tag as text.
      {"<p title=\"" + repeated("&#", kAcrossATake) + "\">" + repeated("&#x;", kAcrossATake) + "z",
       "z", "\">z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_text(c.html), parser_text(c.html)) << c.html.substr(0, 80);
  }
  expect_shown(cases);
}

// Runs of end tags of elements that are not open are taken past the parser: the text must be the
// parser's own wherever such a run starts and ends, however its tags are written.
TEST(HtmlText, EndTagsOfElementsNotOpenGiveTheParsersText) {
  const std::string long_name(100, 'n');
  const std::string cases[] = {
      "<b>x</i></i>y</b>z",
      // Case folding, white space and attributes in end tags, and a run ending at an open one.
      "<p>a</i></P></i>b",
      "<div>a</i></DIV \t\r\n>b</i></div>c",
      "<em>a</i x=y></i\t\n></i/></em>b</em>c",
      "<em>a</i x='>'></em>b",
      "<em>a</i></EM></em></em>b",
      // Names the parser cuts to 100 characters, and ones it reads no name in.
      "<" + long_name + ">a</i></" + long_name + "x>b</" + long_name + "y>c",
      "<b>a</i></.x></_y></:z></9></i>b",
      "<b>a</i></ i></i>b",
      // Implied and misplaced page elements: a dropped start tag makes its end tag pass silently.
      "</i></html></body></head>x</i>",
      "<html><body><html>a</i></html></i>b</html>c",
      "<html><head></head><body><head>a</i></head></i>b</body>",
      "<html><body><body>a</i></body></i></body>b",
      "<p>a</p></p></i>b<p>c</i></p>d",
      "<table><tr><td>a</i></td></i>b</tr></i></table>c",
      "<ul><li>a</i></li></i><li>b</ul></i>c",
      "<script>a</i></b></script></i>b<style></i></style></i>c",
      // Ends of the page: right after a run, and in an end tag.
      "<b>a</i></i>",
      "<b>a</i></i></b",
      "<b>a</i></i></",
      "<b>a</i></i></b x",
      std::string("<b>a</i></i\0></i>b", 18),
      // Longer than one take, ending in each way.
      "<b>" + repeated("</i>", 40000) + "</b>a",
      "<b>" + repeated("</i >", 30000) + "a",
      repeated("<b>", 3000) + repeated("</i></I>", 30000) + repeated("</b>", 3000) + "a",
  };
  for (const auto& html : cases) {
    const std::string text = shown_text(html);
    EXPECT_TRUE(text == parser_text(html)) << html.substr(0, 80) << " gave " << text.substr(0, 80);
    EXPECT_TRUE(text == plain_text(html)) << html.substr(0, 80) << " gave " << text.substr(0, 80);
  }
}

// A page whose end tag of script or style, or one character, lies at each offset around the
// size the file is read in: the text does not depend on where the reads cut it.
TEST(HtmlText, TheTextDoesNotDependOnWhereTheFileIsCut) {
  constexpr std::size_t kReadPiece = std::size_t{256} << 10;
  struct Case {
    std::string tail;  // placed so that it starts around the cut
    std::string text;  // the text of the tail
  };
  const Case cases[] = {
      {"<script>var s = '</' + 'p>';</script>after</p>", "after"},
      {"<style>p{}</style>after</p>", "after"},
      {"caf\u00e9 \U0001F4C4</p>", "caf\u00e9 \U0001F4C4"},
  };
  TempDir dir;
  const std::string filler_text = "filler";
  for (const auto& c : cases) {
    for (std::size_t start = kReadPiece - 40; start <= kReadPiece + 2; ++start) {
      const std::string head = "<p>" + filler_text + "</p><p>";
      std::string page = head + std::string(start - head.size() - 4, ' ') + "</p>" + c.tail;
      ASSERT_EQ(page.find(c.tail), start);
      EXPECT_EQ(extract_text(dir.write("cut.html", page)),
                ExtractionOutcome::of_text(filler_text + " " + c.text))
          << c.tail << " at " << start;
    }
  }
}

TEST(HtmlText, NotUtf8IsAnIoError) {
  for (const std::string html : {"ok\xC3", "ok\xC3x", "ok\xA9", "\xEF\xBB<p>x</p>"}) {
    EXPECT_EQ(shown_text(html), "error: stream did not contain valid UTF-8") << html;
    EXPECT_EQ(plain_text(html), "error: stream did not contain valid UTF-8") << html;
  }
}

// A NUL byte is read as a space wherever it stands, as a browser reads on past it: the text
// around it is kept (the parser alone would end the page at most of these places).
TEST(HtmlText, ANulByteReadsAsASpace) {
  using namespace std::string_literals;
  const ShownCase cases[] = {
      {"\0<p>tail text</p>"s, "tail text"},
      {"<p>a</p>\0<p>tail text</p>"s, "a tail text"},
      {"<b>a</b>\0b"s, "a b"},
      {"a<!-- c -->\0tail"s, "a tail"},
      {"<!DOCTYPE html\0><p>t</p>"s, "t"},
      {"<a title=\"x\0y\">link</a> tail"s, "link tail"},
      {"<a href=x\0y>link</a>"s, "link"},
      {"<sp\0an>one</span> two"s, "one two"},
      {"<p>x</p\0>y"s, "x y"},
      {"<p>Tom & Jerry\0 and the rest</p>"s, "Tom & Jerry and the rest"},
      {"<p>a&b;\0c &#\0d</p>"s, "a&b; c d"},
      {"a\0b\0\0c"s, "a b c"},
      {"<script>a\0b</script>tail<style>\0</style>"s, "tail"},
      {"one\0"s, "one"},
  };
  for (const auto& c : cases) {
    for (const PageReader read : kPageReaders) {
      ExtractLimits limits;
      EXPECT_EQ(page_text_or_error(read(c.html, limits)), c.text) << c.html.substr(0, 80);
    }
  }
}

// A stop request asked before `page` and as it is parsed halts the parse at its third look; a
// time budget that runs out at the second look (the first is before the parse) halts it there.
// `budget` is long enough that no stall of a busy machine spends it before the first look.
void expect_stopped_while_parsed(const std::string& page, PageReader read,
                                 std::chrono::milliseconds budget) {
  SCOPED_TRACE(page.substr(0, 40));
  int asked = 0;
  ExtractLimits stopping([&] { return ++asked >= 3; });
  auto stopped = read(page, stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ExtractError::Kind::Stopped);
  EXPECT_EQ(asked, 3);

  using Clock = std::chrono::steady_clock;
  int looks = 0;
  Clock::time_point made;
  ExtractLimits slow(
      [&] {
        if (++looks == 2) {
          while (Clock::now() <= made + budget) {
          }
        }
        return false;
      },
      kMaxExtractedText, budget);
  made = Clock::now();
  auto late = read(page, slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ExtractError::Kind::TimedOut);
  EXPECT_EQ(looks, 2);
}

// So for each reading of the page.
void expect_stopped_while_parsed(
    const std::string& page, std::chrono::milliseconds budget = std::chrono::milliseconds(200)) {
  for (const PageReader read : kPageReaders) expect_stopped_while_parsed(page, read, budget);
}

TEST(HtmlText, TheBudgetAndTheStopRequestApply) {
  const std::string page = [] {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += "<p>word " + std::to_string(i) + "</p>";
    return html;
  }();
  for (const PageReader read : kPageReaders) {
    ExtractLimits small({}, 1000);
    auto over = read(page, small);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ExtractError::Kind::Message);
  }

  expect_stopped_while_parsed(page);
}

// Pages the parser reads without a single element, text or comment: each stray end tag is only
// an error (and is looked for through every open element), a processing instruction is skipped.
// The stop request and the budget are still looked at as such a page is parsed.
TEST(HtmlText, TheStopRequestIsAskedOnPagesOfMistakes) {
  // Fewer open elements than events between two looks: every look comes from the rest.
  const std::string pages[] = {
      repeated("<b>", 1000) + repeated("</i>", 50000) + "end",
      repeated("<b>", 1000) + repeated("</i >", 20000) + repeated("</I>", 20000) +
          repeated("</em x=y>", 20000) + "end",
      repeated("<?x>", 50000) + "end",
  };
  for (const auto& page : pages) {
    expect_stopped_while_parsed(page);
    // Unstopped, the page is read to its end.
    EXPECT_TRUE(shown_text(page) == "end") << page.substr(0, 40);
  }
  // Past its first hundred mistakes a parser may report none at all: the looks come from the
  // page itself. (Unstopped, each end tag is looked for through every open element: minutes.)
  expect_stopped_while_parsed(repeated("<b>", 20000) + repeated("</i>", 300000) + "end");
}

// A page that ends inside a tag keeps the text before it.
TEST(HtmlText, APageCutInsideATagKeepsItsText) {
  const std::string pages[] = {
      "<html><body><p>hello</p><img src=\"a.png\" alt=\"cut",
      "<html><body><p>hello</p><img src=\"a.png\" alt",
      "<p>hello</p><img src=a.png",
      "<p>hello</p><im",
      "<p>hello</p></p",
  };
  for (const auto& page : pages) {
    for (const PageReader read : kPageReaders) {
      ExtractLimits limits;
      EXPECT_EQ(page_text_or_error(read(page, limits)), "hello") << page;
    }
  }
}

// `count` distinct attribute names (`prefix` and a count in letters), blank-separated.
std::string distinct_names(std::size_t count, std::string_view prefix = "n") {
  std::string names;
  for (std::size_t i = 0; i < count; ++i) {
    names += prefix;
    std::size_t v = i;
    do {
      names.push_back(static_cast<char>('a' + v % 26));
      v /= 26;
    } while (v > 0);
    names.push_back(' ');
  }
  return names;
}

// The parser reads a whole start tag before it reports it, and compares each attribute name
// with every earlier one: a tag of enough names would hold it past any budget, and a stop
// request would wait for it, with nothing to interrupt it. Such a page is refused before it is
// parsed, with the reason.
TEST(HtmlText, ATagTooLongToReadAtOnceIsRefused) {
  // Refused at once (parsed, it would take more than a minute), however the page is read.
  for (const PageReader read : kPageReaders) {
    int asked = 0;
    ExtractLimits limits([&] { return ++asked < 0; });
    auto text = read("<p " + distinct_names(300'000) + ">x</p>", limits);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ExtractError::Kind::TimedOut);
    EXPECT_EQ(text.error().message, "a tag of the page has 300000 attributes, too many to read");
    // Asked before the page and before the refusal, never by a parse.
    EXPECT_EQ(asked, 2);
  }
  // A stop request still says Stopped.
  {
    int asked = 0;
    ExtractLimits stopping([&] { return ++asked >= 2; });
    auto text = html_page_text("<p " + distinct_names(300'000) + ">x</p>", stopping);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ExtractError::Kind::Stopped);
  }

  // A smaller tag, wherever it stands and however its names are written: what hides markup
  // from the parser does not hide the tag, and every name it reads counts.
  const std::string names = distinct_names(40'000);
  const std::string few_names = distinct_names(3'000);
  const std::string last_of_few_names =
      few_names.substr(few_names.rfind(' ', few_names.size() - 2) + 1);
  struct Case {
    std::string page;
    std::size_t attributes;
  };
  const Case cases[] = {
      {"<p " + names + ">x</p>", 40'000},
      {"<P\t" + names + "/>", 40'000},
      // Names read again are dropped, but each is compared with the kept ones up to itself:
      // 100,000 repeats of the last of 3,000 names cost as much as 25,000 distinct names.
      {"<p " + names + names + ">x</p>", 80'000},
      {"<p " + few_names + repeated(last_of_few_names, 100'000) + ">x</p>", 103'000},
      // Cut off by the end of the page; a NUL reads as a blank.
      {"<body " + names, 40'000},
      {"<p " + names + std::string(1, '\0') + " more names>", 40'002},
      {"<p " + names + std::string("x=\"\0>\"\0y>", 9), 40'002},
      // Quoted values may hold '>', blanks and the other quote; a value needs no blank after it.
      {"<p a=\"1 > 2\" b='\"<p>' " + names + "c=\"x\"d='y'e=f>", 40'005},
      {"<p " + names + "g = \"h > i\">", 40'001},
      // A name is read 100 bytes at a time, the rest as another name.
      {"<p " +
           [] {
             std::string run;
             for (int i = 0; i < 20'000; ++i) {
               run.append(96, 'q');
               for (int v = i, k = 0; k < 4; ++k, v /= 26)
                 run.push_back(static_cast<char>('a' + v % 26));
             }
             return run;
           }() +
           ">",
       20'000},
      // Markup before it that the parser skips, holding '>' or quotes.
      {"<!-- a > b \" --!> <p " + names + ">", 40'000},
      {"<!DOCTYPE html PUBLIC \"-//x>\" 'y>'><p " + names + ">", 40'000},
      {"<![if x]><?php echo '<p>'; ?><p " + names + ">", 40'000},
      {"</div a=\"b>\"<p " + names + ">", 40'000},
      {"<script type=x>if (a<b) s = \"</p>\";</SCRIPT ><p " + names + ">", 40'000},
      {"<style>p > a { content: '<p x=\"' }</style><p " + names + ">", 40'000},
      {"<p><script></p><p " + names + ">", 40'000},
      {"<script/><p " + names + ">", 40'000},
      // `<?` that no name follows (a no-break space, a euro sign, a digit, the end of a name at
      // the page's end) is dropped, and the parser reads on.
      {"<p>before</p><?\u00a0 <div " + names + ">heavy</div>", 40'000},
      {"<p>before</p><?\u20ac <div " + names + ">heavy</div>", 40'000},
      {"<?1 <div " + names + ">", 40'000},
  };
  for (const auto& c : cases) {
    ExtractLimits limits;
    auto text = html_page_text(c.page, limits);
    ASSERT_FALSE(text) << c.page.substr(0, 60);
    EXPECT_EQ(text.error().kind, ExtractError::Kind::TimedOut) << c.page.substr(0, 60);
    EXPECT_EQ(text.error().message, "a tag of the page has " + std::to_string(c.attributes) +
                                        " attributes, too many to read")
        << c.page.substr(0, 60);
  }
  // A tag of 10,000 names is read.
  EXPECT_EQ(shown_text("<p " + distinct_names(10'000) + ">x</p>"), "x");
}

// The parser keeps each attribute name of a tag once: a name it has kept already, in any case, is
// compared with the kept ones up to itself, reported as a mistake and dropped. A tag of many
// names of which few are distinct is read quickly, and is read: the words of a text after a
// stray '<' (16,000 words, 1,000 distinct; the parser takes 0.02 s), one name over and over, and
// distinct names repeated. (Weighed as if every name were distinct, each of these was refused.)
TEST(HtmlText, TagsOfRepeatedNamesAreRead) {
  const std::string text = prose(16'000);
  const std::string names = distinct_names(3'000);
  std::string upper_names = names;
  std::transform(upper_names.begin(), upper_names.end(), upper_names.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  const ShownCase cases[] = {
      // The tag runs to the end of the page, or to the '>' of the next tag.
      {"a<b " + text, "a"},
      {"<p>Then a<b " + text + "</p><p>after</p>", "Then a after"},
      {"<p " + repeated("x ", 20'000) + ">x</p>", "x"},
      {"<p " + repeated("x=1 X=\"2\" x ", 7'000) + ">x</p>", "x"},
      // Distinct names, then each again in upper case, five times over, or the first one
      // 100,000 times (compared with that one only).
      {"<div " + names + repeated(upper_names, 5) + ">x</div>y", "x y"},
      {"<div " + names + repeated(names.substr(0, 3), 100'000) + ">x</div>y", "x y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_text(c.html), parser_text(c.html)) << c.html.substr(0, 60);
  }
  expect_shown(cases);
}

// A tag that could be read at once but not in the time left is refused with the budget's
// reason. The budget is spent down to half a second at its first look.
TEST(HtmlText, ATagTooLongForTheTimeLeftIsRefused) {
  using Clock = std::chrono::steady_clock;
  const auto budget = std::chrono::seconds(2);
  Clock::time_point made;
  bool spent = false;
  ExtractLimits limits(
      [&] {
        if (!std::exchange(spent, true)) {
          while (Clock::now() < made + budget - std::chrono::milliseconds(500)) {
          }
        }
        return false;
      },
      kMaxExtractedText, budget);
  made = Clock::now();
  // Parsed, it could take the parser most of a second.
  auto text = html_page_text("<p " + distinct_names(12'000) + ">x</p>", limits);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ExtractError::Kind::TimedOut);
  EXPECT_EQ(text.error().message,
            "reading could take longer than 2 seconds: a tag of the page has 12000 attributes");
}

// Read plainly, the page is handed to the parser a few KB at a time, and the stop request and the
// budget are looked at before each piece: inside a long comment or attribute value, which the
// parser reports once it has read it whole, nothing else would look at them. These pages have a
// handful of events: the request is asked twice around the parse, and any other time only from
// within the long run.
TEST(HtmlText, AStopIsSeenBetweenThePiecesOfAPlainReading) {
  const std::string run = repeated("data ", 1 << 20);
  const std::string pages[] = {
      "<p>before</p><!-- " + run + " --><p>after</p>",
      "<p>before</p><img alt=\"" + run + "\"><p>after</p>",
      "<p>before</p><img src=" + std::string(5 << 20, 'x') + "><p>after</p>",
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.substr(0, 30));
    int asked = 0;
    ExtractLimits stopping([&] { return ++asked >= 10; });
    auto stopped = html_page_text_plain(page, stopping);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ExtractError::Kind::Stopped);
    EXPECT_EQ(asked, 10);
    expect_stopped_while_parsed(page, html_page_text_plain, std::chrono::milliseconds(200));
    EXPECT_EQ(plain_text(page), "before after");
  }
}

// Versions read some markup apart: 2.9 runs `<!-->` on to the next `-->`, later ones end the
// comment there and read the tag after it, which the start-tag scan does not weigh. The stop
// request and the budget are still answered in such a tag.
TEST(HtmlText, AStopIsAnsweredInATagOnlyAnotherVersionReads) {
  std::string page = "<!--><p " + distinct_names(100'000) + ">x</p>";
  if (!html_reader_uses_libxml2_internals()) return expect_stopped_while_parsed(page);
  for (const PageReader read : kPageReaders) {
    ExtractLimits limits;
    EXPECT_EQ(page_text_or_error(read(page, limits)), "");
  }
}

// A page of many tags, each of which would be read in the time left, whose sum would not: it is
// refused as a whole, with the reason; read, the stop request and the budget are looked at after
// each heavy tag, not only every few thousand events.
TEST(HtmlText, ManyHeavyTagsAreWeighedTogether) {
  const std::string tag = "<p " + distinct_names(6'000) + ">x</p>";
  for (const PageReader read : kPageReaders) {
    ExtractLimits limits({}, kMaxExtractedText, std::chrono::seconds(2));
    auto text = read(repeated(tag, 20), limits);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ExtractError::Kind::TimedOut);
    EXPECT_EQ(text.error().message,
              "reading could take longer than 2 seconds: 20 tags of the page have 120000 "
              "attributes in all");
  }
  // Each heavy tag gives a look: a few of them are a page of fewer events than one look waits for.
  const std::string heavy = "<p " + distinct_names(4'100, "") + ">x</p>";
  expect_stopped_while_parsed(repeated(heavy, 5), std::chrono::seconds(1));
  EXPECT_EQ(shown_text(repeated(heavy, 5)), "x x x x x");
}

// What the refusal must never take for a tag of many attributes: many tags of a few each, long
// quoted values holding '>' and blanks, inline images, and script, style and comments holding
// markup-like data. These pages are read, with the text they always gave.
TEST(HtmlText, PagesOfOrdinaryTagsAreNotRefused) {
  const std::string data =
      repeated("<x a b c d e f g h i j k l m n o p q r s t u v w x y z ", 12'000);
  struct Case {
    std::string page;
    std::string text;
  };
  const Case cases[] = {
      {repeated("<span class=a id=b title='c > d'>w</span>", 100'000), repeated("w", 100'000)},
      {"<p title=\"" + repeated("a > b ", 200'000) + "\">text</p>", "text"},
      {"<img src=\"data:image/png;base64," + repeated("iVBORw0KGgo+/=", 500'000) + "\">after",
       "after"},
      {"<script>var s = \"" + data + "\";</script>after", "after"},
      {"<STYLE media=x>/* " + data + " */</style >after", "after"},
      {"<!-- " + data + " -->after", "after"},
      {"<!-- " + data, ""},
      {"<?x " + data.substr(2) + "?>after", "after"},
      {"<![CDATA[" + data + "]]>after", "after"},
      // A processing instruction whose name starts with a letter outside ASCII hides its tag.
      {"<?\u00e9 <p " + distinct_names(40'000) + ">after", "after"},
  };
  for (const auto& c : cases) {
    ExtractLimits limits;
    auto text = html_page_text(c.page, limits);
    ASSERT_TRUE(text) << c.page.substr(0, 60) << ": " << text.error().message;
    EXPECT_TRUE(*text == c.text) << c.page.substr(0, 60);
  }
}

TEST(ExtractText, WebPagesShowTheirText) {
  TempDir dir;
  EXPECT_EQ(extract_text(dir.write("page.HTML", "<h1>Title</h1>\n<p>Body &lt; text</p>")),
            ExtractionOutcome::of_text("Title Body < text"));
  EXPECT_EQ(extract_text(dir.write("page.htm", "<br/>\n <br/>")), ExtractionOutcome::of_text(""));
  EXPECT_EQ(extract_text(dir.write("bad.htm", "<p>caf\xE9</p>")), ExtractionOutcome::failed());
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
