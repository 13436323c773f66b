// Compound files and legacy Word documents: the fixtures' streams, the rendering of Word's
// control characters, and damaged files that must fail cleanly.
#include "src/extract/word_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/extract/biff_workbook.h"
#include "src/extract/compound_file.h"
#include "src/extract/extract.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

using namespace std::chrono_literals;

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

// A real document asks the stop request while it is read, not only before it is opened; each of
// those looks ends the file as stopped.
TEST(WordDocument, TheStopRequestIsAskedWhileTheFileIsRead) {
  const auto letter = testing::fixture_path("letter.doc");
  int looks = 0;
  ASSERT_TRUE(extract_text(letter, [&] { return ++looks, false; }).is_text());
  ASSERT_GE(looks, 3);
  for (int k = 2; k <= looks; ++k) {
    int asked = 0;
    EXPECT_EQ(extract_text(letter, [&] { return ++asked == k; }), ExtractionOutcome::stopped())
        << "stopped at look " << k;
    EXPECT_EQ(asked, k);
  }
}

// The time budget, spent after the file was opened, fails it with the reason.
TEST(WordDocument, TheTimeBudgetIsAskedWhileTheFileIsRead) {
  using Clock = std::chrono::steady_clock;
  const auto letter = testing::fixture_path("letter.doc");
  // The budget starts before the first look; the second look waits until it has surely run
  // out, so the reader finds it spent at its next look.
  Clock::time_point first_look;
  int asked = 0;
  auto outcome = extract_text(
      letter,
      [&] {
        if (++asked == 1) first_look = Clock::now();
        if (asked == 2) std::this_thread::sleep_until(first_look + 50ms);
        return false;
      },
      50ms);
  EXPECT_EQ(outcome, ExtractionOutcome::failed("reading took longer than 50 ms"));

  ExtractLimits spent({}, kMaxExtractedText, 0ms);
  auto text = extract_doc_text(letter, spent);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ExtractError::Kind::TimedOut);
  EXPECT_EQ(text.error().message, "reading took longer than 0 ms");
}

// Rendering a long text charges it as it goes and looks at the stop request between slices;
// a look never splits a surrogate pair, so the text is the one rendered without limits.
TEST(WordDocument, LongTextIsChargedAndAskedAsItIsRendered) {
  std::u16string raw;
  std::string expected;
  while (raw.size() < 300'000) {
    raw += u"ab\xD83D\xDE00\r";
    expected += "ab\U0001F600\n";
  }
  const WordDocument doc(std::vector<uint16_t>(raw.begin(), raw.end()));
  ExtractLimits enough;
  EXPECT_EQ(doc.plain_text(enough), expected);
  EXPECT_EQ(doc.plain_text(), expected);

  ExtractLimits small({}, 100'000);
  auto over = doc.plain_text(small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ExtractError::Kind::Message);

  int asked = 0;
  ExtractLimits stopping([&] { return ++asked == 2; });
  auto stopped = doc.plain_text(stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ExtractError::Kind::Stopped);
  EXPECT_EQ(asked, 2);
}

TEST(WordDocument, EncryptedAndDamagedFilesKeepTheirKinds) {
  testing::TempDir dir;
  auto bytes = testing::read_fixture("letter.doc");
  for (std::size_t at = 512; at + 12 <= bytes.size(); at += 64) {
    if (static_cast<uint8_t>(bytes[at]) == 0xEC && static_cast<uint8_t>(bytes[at + 1]) == 0xA5) {
      bytes[at + 11] = static_cast<char>(bytes[at + 11] | 0x01);
      break;
    }
  }
  ExtractLimits limits;
  auto kind = [&](const std::filesystem::path& path) {
    auto text = extract_doc_text(path, limits);
    return text ? -1 : static_cast<int>(text.error().kind);
  };
  EXPECT_EQ(kind(dir.write("locked.doc", bytes)), static_cast<int>(ExtractError::Kind::Encrypted));
  EXPECT_EQ(kind(dir.write("cut.doc", bytes.substr(0, 600))),
            static_cast<int>(ExtractError::Kind::Message));
  EXPECT_EQ(kind(dir.path() / "missing.doc"), static_cast<int>(ExtractError::Kind::Io));
}

}  // namespace
}  // namespace folioscan
