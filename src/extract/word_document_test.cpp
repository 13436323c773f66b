// Compound files and legacy Word documents: the fixtures' streams, the rendering of Word's
// control characters, and damaged files that must fail cleanly.
#include "src/extract/word_document.h"

#include <gtest/gtest.h>

#include "src/extract/biff_workbook.h"
#include "src/extract/compound_file.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

std::vector<uint8_t> fixture_bytes(const std::string& name) {
  std::string s = testing::read_fixture(name);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(CompoundFile, StreamsOfTheFixtures) {
  auto doc = CompoundFile::open(fixture_bytes("letter.doc"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(doc->has_stream("WordDocument"));
  EXPECT_TRUE(doc->has_stream("wordDOCUMENT"));  // names compare without case
  EXPECT_TRUE(doc->has_stream("1Table") || doc->has_stream("0Table"));
  EXPECT_FALSE(doc->read_stream("NoSuchStream"));

  auto xls = CompoundFile::open(fixture_bytes("workbook.xls"));
  ASSERT_TRUE(xls) << xls.error();
  auto stream = xls->read_stream("Workbook");
  ASSERT_TRUE(stream);
  EXPECT_GT(stream->size(), 1000u);
}

TEST(CompoundFile, RefusesWhatIsNotOne) {
  EXPECT_FALSE(CompoundFile::open({}));
  EXPECT_FALSE(CompoundFile::open(std::vector<uint8_t>(4096, 0)));
  auto bytes = fixture_bytes("letter.doc");
  bytes.resize(511);
  EXPECT_FALSE(CompoundFile::open(bytes));
}

// Every 32-bit field of the fixtures overwritten in turn with values that point nowhere, at
// the end-of-chain marker or back at sector 0 (a cycle): each parse either fails or reads
// streams within the file, and never loops.
TEST(CompoundFile, DamagedFieldsNeverEscapeTheFile) {
  for (const char* name : {"letter.doc", "workbook.xls"}) {
    const auto original = fixture_bytes(name);
    for (uint32_t value : {0xFFFFFFFFu, 0xFFFFFFFEu, 0u, 0x7FFFFFFFu}) {
      for (std::size_t at = 0; at + 4 <= original.size(); at += 4) {
        auto bytes = original;
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
        if (std::string(name) == "letter.doc") {
          auto document = parse_word_document(std::move(bytes));
          if (document) document->plain_text();
        } else if (auto book = open_biff_bytes(std::move(bytes))) {
          for (std::size_t i = 0; i < (*book)->sheet_names().size(); ++i) (*book)->read_sheet(i);
        }
      }
    }
  }
}

TEST(WordDocument, PlainTextRendering) {
  struct Case {
    std::u16string raw;
    std::string text;
  };
  const Case cases[] = {
      {u"One\rTwo\r", "One\nTwo\n"},
      {u"a\vb\fc\x0E"
       u"d",
       "a\nb\nc\nd"},
      {u"A1\x07"
       u"B1\x07\x07",
       "A1\tB1\t\t"},
      {u"non\x1E"
       u"breaking op\x1Ftional",
       "non-breaking optional"},
      // Field code dropped, result kept; nested fields too.
      {u"Page \x13 PAGE \x14"
       u"3\x15 of \x13 NUMPAGES \x13 X \x14"
       u"y\x15\x14"
       u"9\x15",
       "Page 3 of 9"},
      {u"\x13 unterminated code", ""},
      {u"pic\x01 note\x02 \x08obj", "pic note obj"},
      {u"\xD83D\xDE00 \xD800x", "\U0001F600 \uFFFDx"},
  };
  for (const auto& c : cases) {
    WordDocument doc(std::vector<uint16_t>(c.raw.begin(), c.raw.end()));
    EXPECT_EQ(doc.plain_text(), c.text) << c.text;
  }
}

TEST(WordDocument, FixtureTextAndRefusals) {
  auto doc = parse_word_document(fixture_bytes("letter.doc"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->plain_text().substr(0, 13), "Dear Client,\n");

  // The same file with its flags changed: encrypted, or claiming an older Word version.
  auto bytes = fixture_bytes("letter.doc");
  std::size_t fib = 0;
  for (std::size_t at = 512; at + 12 <= bytes.size(); at += 64) {
    if (bytes[at] == 0xEC && bytes[at + 1] == 0xA5) {
      fib = at;
      break;
    }
  }
  ASSERT_NE(fib, 0u);
  auto encrypted = bytes;
  encrypted[fib + 11] |= 0x01;
  auto refused = parse_word_document(encrypted);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("encrypted"), std::string::npos);

  auto old = bytes;
  old[fib + 2] = 0x65;
  old[fib + 3] = 0x00;
  ASSERT_FALSE(parse_word_document(old));

  EXPECT_FALSE(parse_word_document(fixture_bytes("workbook.xls")));  // no WordDocument stream
}

}  // namespace
}  // namespace folioscan
