// Every kind end to end through extract_text, on small files made with real office software
// (see tests/fixtures/extract/make_fixtures.sh), each checked for its exact text.
#include <gtest/gtest.h>

#include "src/extract/extract.h"
#include "src/extract/test_files.h"

namespace folioscan {
namespace {

using testing::fixture_path;
using testing::read_fixture;
using testing::TempDir;

const char kLetterPdf[] =
    "Dear Client,\nFish & Chips for Hello R&D.\nHours                          12\n"
    "Caf\u00e9 cr\u00e8me, na\u00efve \u2013 \u201cquoted\u201d\nKind regards\n\f";

const char kWorkbookBiffXlsx[] =
    "Name 42 Total 3.5 45306 0.30000000000000004 Div0 x  a  y 0 1000000000000000000000 -7 0.125 "
    "123456789 Caf\u00e9 \u2013 \u20ac5 secret";

TEST(Fixtures, EachKindGivesItsExactText) {
  struct Case {
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      // The runs of a paragraph join as written: "Hel" in bold and "lo R&amp;D." are one word.
      {"letter.docx",
       "Dear Client,\nFish & Chips for Hello R&D.\nHours\n12\nCaf\u00e9 cr\u00e8me, na\u00efve "
       "\u2013 \u201cquoted\u201d\nKind regards\n"},
      {"letter.doc",
       "Dear Client,\nFish & Chips for Hello R&D.\nHours\t12\t\tCaf\u00e9 cr\u00e8me, "
       "na\u00efve \u2013 \u201cquoted\u201d\nKind regards\n"},
      {"letter.pdf", kLetterPdf},
      {"letter-empty-password.pdf", kLetterPdf},
      // The formula joining text was saved by the writer with a cached result of 0.
      {"workbook.xls", kWorkbookBiffXlsx},
      // The writer stores 15 significant digits in xlsx: 0.3, and the joined text.
      {"workbook.xlsx",
       "Name 42 Total 3.5 45306 0.3 Div0 x  a  y x & Chips 1000000000000000000000 -7 0.125 "
       "123456789 Caf\u00e9 \u2013 \u20ac5 secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_text(fixture_path(c.file)), ExtractionOutcome::of_text(c.text)) << c.file;
  }
}

TEST(Fixtures, PasswordProtectedPdfFails) {
  EXPECT_EQ(extract_text(fixture_path("letter-password.pdf")), ExtractionOutcome::failed());
}

TEST(Fixtures, OtherSpellingsOfTheWorkbookExtensionTryEveryFormat) {
  TempDir dir;
  struct Case {
    std::string fixture;
    std::string name;
    ExtractionOutcome outcome;
  };
  const Case cases[] = {
      // An Office Open XML workbook under "xls" is refused; under "XLS" it is read.
      {"workbook.xlsx", "Book.xls", ExtractionOutcome::failed()},
      {"workbook.xlsx", "Book.XLS",
       ExtractionOutcome::of_text("Name 42 Total 3.5 45306 0.3 Div0 x  a  y x & Chips "
                                  "1000000000000000000000 -7 0.125 123456789 Caf\u00e9 \u2013 "
                                  "\u20ac5 secret")},
      {"workbook.xls", "Book.xlsx", ExtractionOutcome::failed()},
      {"workbook.xls", "Book.Xlsx", ExtractionOutcome::of_text(kWorkbookBiffXlsx)},
      // Binary and OpenDocument workbooks are reached only through other spellings.
      {"workbook.xlsb", "Book.XLSX",
       ExtractionOutcome::of_text(
           "Name 42 Total 3.5 12.34 true Div0 0.30000000000000004  a  x & "
           "Chips false NA Fish & Chips far corner Caf\u00e9 \u2013 \u20ac5")},
      {"workbook.ods", "Book.Xls",
       ExtractionOutcome::of_text("Name 42 Total 3.5 2024-01-15 0.3 x  a  y x & Chips "
                                  "1000000000000000000000 -7 0.125 123456789 Caf\u00e9 \u2013 "
                                  "\u20ac5 secret")},
      {"letter.docx", "Book.XLS", ExtractionOutcome::failed()},
  };
  for (const auto& c : cases) {
    auto path = dir.write(c.name, read_fixture(c.fixture));
    EXPECT_EQ(extract_text(path), c.outcome) << c.fixture << " as " << c.name;
  }
}

TEST(Fixtures, DamagedCopiesFailAndTheNextCallStillWorks) {
  TempDir dir;
  for (const char* name :
       {"letter.docx", "letter.doc", "letter.pdf", "workbook.xls", "workbook.xlsx"}) {
    const std::string bytes = read_fixture(name);
    // Cut in half: the archive directory, the sector tables or the cross-reference are gone.
    auto cut = dir.write(std::string("cut-") + name, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(extract_text(cut), ExtractionOutcome::failed()) << name;
    EXPECT_TRUE(extract_text(fixture_path(name)).is_text()) << name;
  }
}

TEST(Fixtures, EncryptedWordDocumentFails) {
  TempDir dir;
  std::string bytes = read_fixture("letter.doc");
  // Set the encryption flag of the file information block; its magic opens a sector of the
  // mini stream, which holds streams this small.
  bool flagged = false;
  for (std::size_t at = 512; at + 12 <= bytes.size(); at += 64) {
    if (static_cast<uint8_t>(bytes[at]) == 0xEC && static_cast<uint8_t>(bytes[at + 1]) == 0xA5) {
      bytes[at + 11] = static_cast<char>(bytes[at + 11] | 0x01);
      flagged = true;
      break;
    }
  }
  ASSERT_TRUE(flagged);
  EXPECT_EQ(extract_text(dir.write("locked.doc", bytes)), ExtractionOutcome::failed());
}

}  // namespace
}  // namespace folioscan
