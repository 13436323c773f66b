// Index documents written through a real writer into an index with the application's schema and
// read back through the engine: piece cuts and overlaps, character boundaries, the per-piece
// has_quote value, root values, and the documents of files with and without a stamp.
#include "src/search/engine/index_documents.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/common/utf8.h"
#include "engine/index/index.h"
#include "engine/indexer/merge_policy.h"
#include "engine/reader/index_reader.h"
#include "engine/reader/searcher.h"
#include "engine/schema/term.h"
#include "src/file_discovery.h"
#include "src/setup.h"
#include "src/test_temp_folder.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;

// One stored document as the engine gives it back, with the non-stored terms it holds.
struct ReadDoc {
  std::vector<std::pair<uint32_t, std::string>> stored;  // (field, text) in stored order
  bool has_quote = false;
  std::optional<std::string> stamp_term;  // the file_stamp term the document holds

  std::vector<std::string> values(uint32_t field) const {
    std::vector<std::string> out;
    for (const auto& [f, text] : stored) {
      if (f == field) out.push_back(text);
    }
    return out;
  }
  std::string body(uint32_t field) const {
    auto v = values(field);
    return v.empty() ? std::string() : v.front();
  }
};

class IndexDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_ = build_index_schema();
    auto index = vantrel::create_index_in_dir(tmp_.path(), schema_.schema);
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
    auto writer = vantrel::create_index_writer(*index_, 1, vantrel::kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    writer_.emplace(std::move(*writer));
    vantrel::set_merge_policy(*writer_, std::make_shared<vantrel::NoMergePolicy>());
  }

  const IndexFields& fields() const { return schema_.fields; }

  uint64_t add_text(const fs::path& path, const std::vector<std::string>& roots,
                    const std::string& stamp, std::string_view text) {
    PieceContext context{*writer_, fields(), path, roots, stamp};
    auto total = split_text_chunks(context, text);
    EXPECT_TRUE(total) << total.error();
    EXPECT_EQ(total.value_or(0), context.byte_total);
    return total.value_or(0);
  }

  // Commits, then reads every document in segment and document order, with the documents holding
  // has_quote "1" and the file_stamp terms found through the term dictionaries.
  std::vector<ReadDoc> read_back() {
    EXPECT_TRUE(vantrel::commit_index_writer(*writer_));
    auto reader = vantrel::build_index_reader(*index_);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    auto searcher = vantrel::current_searcher(*reader);
    std::vector<ReadDoc> docs;
    for (uint32_t ord = 0; ord < searcher->segment_readers().size(); ++ord) {
      const auto& segment = searcher->segment_reader(ord);
      const size_t first = docs.size();
      for (uint32_t doc = 0; doc < segment.max_doc(); ++doc) {
        auto fetched = searcher->fetch_document({ord, doc});
        EXPECT_TRUE(fetched);
        ReadDoc read;
        for (const auto& entry : fetched->entries()) {
          read.stored.emplace_back(entry.field, *entry.value.as_str());
        }
        docs.push_back(std::move(read));
      }
      auto quotes = segment.inverted_index(fields().has_quote);
      EXPECT_TRUE(quotes);
      auto postings = (*quotes)->read_postings(
          vantrel::term_from_field_text(fields().has_quote, "1"), vantrel::RecordOption::Basic);
      if (postings && *postings) {
        for (auto d = (*postings)->doc(); d != vantrel::DOCSET_END; d = (*postings)->advance()) {
          docs[first + d].has_quote = true;
        }
      }
      auto stamps = segment.inverted_index(fields().file_stamp);
      EXPECT_TRUE(stamps);
      auto stream = (*stamps)->terms().stream();
      while (stream.advance()) {
        std::string term(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
        auto p =
            (*stamps)->read_postings_from_terminfo(stream.value(), vantrel::RecordOption::Basic);
        EXPECT_TRUE(p);
        for (auto d = p->doc(); d != vantrel::DOCSET_END; d = p->advance()) {
          docs[first + d].stamp_term = term;
        }
      }
    }
    return docs;
  }

  TestTempFolder tmp_;
  IndexSchema schema_;
  std::optional<vantrel::Index> index_;
  std::optional<vantrel::IndexWriter> writer_;
};

TEST_F(IndexDocumentsTest, TextUpToOneMebibyteIsOnePiece) {
  const fs::path path = "/r/s/whole.txt";
  const std::vector<std::string> roots = {"/r", "/r/s"};
  std::string text(kLargestPiece, 'w');
  text[7] = '"';
  EXPECT_EQ(add_text(path, roots, "1:0:1048576:/r\n/r/s", text), kLargestPiece);
  auto docs = read_back();
  ASSERT_EQ(docs.size(), 1u);
  const auto& f = fields();
  // Stored fields in document order; has_quote and file_stamp are indexed only.
  std::vector<uint32_t> order;
  for (const auto& [field, value] : docs[0].stored) order.push_back(field);
  EXPECT_EQ(order, (std::vector<uint32_t>{f.file_name, f.file_path, f.body, f.root, f.root}));
  EXPECT_EQ(docs[0].values(f.file_name), std::vector<std::string>{"whole.txt"});
  EXPECT_EQ(docs[0].values(f.file_path), std::vector<std::string>{"/r/s/whole.txt"});
  EXPECT_EQ(docs[0].body(f.body), text);
  EXPECT_EQ(docs[0].values(f.root), roots);
  EXPECT_TRUE(docs[0].has_quote);
  EXPECT_EQ(docs[0].stamp_term, file_stamp_term("/r/s/whole.txt", "1:0:1048576:/r\n/r/s"));
}

TEST_F(IndexDocumentsTest, OneByteMoreMakesTwoOverlappingPieces) {
  std::string text(kLargestPiece + 1, 'w');
  text[10] = '"';  // only in the first piece
  EXPECT_EQ(add_text("/r/long.txt", {"/r"}, "5:0:1:/r", text), 1'052'673u);
  auto docs = read_back();
  ASSERT_EQ(docs.size(), 2u);
  const uint32_t body = fields().body;
  EXPECT_EQ(docs[0].body(body), text.substr(0, kLargestPiece));
  EXPECT_EQ(docs[1].body(body), text.substr(kLargestPiece - kPieceOverlap));
  EXPECT_TRUE(docs[0].has_quote);
  EXPECT_FALSE(docs[1].has_quote);
  for (const auto& doc : docs) {
    EXPECT_EQ(doc.values(fields().root), std::vector<std::string>{"/r"});
    EXPECT_EQ(doc.stamp_term, file_stamp_term("/r/long.txt", "5:0:1:/r"));
  }
}

// `prefix` then `count` characters from `first` on, cycling through `span` code points so that
// no 4096-byte window repeats and each piece can be located in the text.
std::string multi_byte_text(std::string prefix, char32_t first, int span, int count) {
  std::string text = std::move(prefix);
  for (int i = 0; i < count; ++i)
    vantrel::utf8::append(first + static_cast<char32_t>(i % span), text);
  return text;
}

TEST_F(IndexDocumentsTest, MultiByteTextIsCutOnlyAtCharacterBoundaries) {
  // One or two ASCII bytes shift the characters so that 1 MiB falls inside one; with 3-byte
  // characters the overlap start falls inside one too and moves forward.
  const std::vector<std::string> texts = {
      multi_byte_text("x", 0x20000, 40'000, 600'000),  // 4-byte characters, three pieces
      multi_byte_text("xy", 0x4E00, 20'000, 400'000),  // 3-byte characters, two pieces
  };
  for (size_t t = 0; t < texts.size(); ++t) {
    add_text("/r/wide" + std::to_string(t) + ".md", {"/r"}, "", texts[t]);
  }
  auto docs = read_back();
  size_t d = 0;
  int shortened_overlaps = 0;
  for (const std::string& text : texts) {
    size_t start = 0;  // where the current piece begins in the text
    while (true) {
      ASSERT_LT(d, docs.size());
      const std::string piece = docs[d++].body(fields().body);
      EXPECT_TRUE(vantrel::utf8::is_valid(piece));
      ASSERT_EQ(text.compare(start, piece.size(), piece), 0);
      const size_t end = start + piece.size();
      if (end == text.size()) break;
      // Cut at the last boundary within 1 MiB.
      EXPECT_LE(piece.size(), kLargestPiece);
      EXPECT_GT(piece.size(), kLargestPiece - 4);
      // The next piece starts at the first boundary at or after end - 4096.
      const std::string next = docs.size() > d ? docs[d].body(fields().body) : std::string();
      std::optional<size_t> next_start;
      for (size_t s = end - kPieceOverlap; s <= end - kPieceOverlap + 3 && !next_start; ++s) {
        if (text.compare(s, next.size(), next) == 0) next_start = s;
      }
      ASSERT_TRUE(next_start);
      for (size_t k = end - kPieceOverlap; k < *next_start; ++k) {
        EXPECT_EQ(static_cast<unsigned char>(text[k]) & 0xC0, 0x80) << "skipped a boundary";
      }
      shortened_overlaps += *next_start != end - kPieceOverlap;
      start = *next_start;
    }
    // An empty stamp: no file_stamp value.
    EXPECT_FALSE(docs[d - 1].stamp_term);
  }
  EXPECT_EQ(d, 5u);
  EXPECT_EQ(d, docs.size());
  EXPECT_EQ(shortened_overlaps, 1);
}

TEST_F(IndexDocumentsTest, StampOnlyDocumentsCarryPathAndStampOnly) {
  ASSERT_TRUE(add_stamp_only_document(*writer_, fields(), "/r/big.pdf", "7:0:99:/r"));
  // An empty stamp adds nothing, and text pieces then carry no file_stamp value.
  ASSERT_TRUE(add_stamp_only_document(*writer_, fields(), "/r/none.pdf", ""));
  add_text("/r/\xFF.md", {"/r"}, "", "plain");
  auto docs = read_back();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].stored,
            (std::vector<std::pair<uint32_t, std::string>>{{fields().file_path, "/r/big.pdf"}}));
  EXPECT_EQ(docs[0].stamp_term, file_stamp_term("/r/big.pdf", "7:0:99:/r"));
  EXPECT_FALSE(docs[0].has_quote);
  // Bytes that are not UTF-8 become U+FFFD in the path and name values.
  EXPECT_EQ(docs[1].values(fields().file_name), std::vector<std::string>{"\xEF\xBF\xBD.md"});
  EXPECT_EQ(docs[1].values(fields().file_path), std::vector<std::string>{"/r/\xEF\xBF\xBD.md"});
  EXPECT_FALSE(docs[1].stamp_term);
}

TEST(PushValues, StampValueIsPathNulStampAndNothingWhenEmpty) {
  vantrel::VantrelDocument doc;
  push_stamp_value(doc, 4, "/r/a.md", "");
  EXPECT_TRUE(doc.empty());
  push_stamp_value(doc, 4, "/r/a.md", "1:0:2:/r");
  push_text_value(doc, 1, "/r/a.md");
  push_text_value_from_slice(doc, 5, std::string_view("body text").substr(0, 4));
  ASSERT_EQ(doc.len(), 3u);
  EXPECT_EQ(*doc.entries()[0].value.as_str(), std::string("/r/a.md\0"
                                                          "1:0:2:/r",
                                                          16));
  EXPECT_EQ(*doc.entries()[1].value.as_str(), "/r/a.md");
  EXPECT_EQ(*doc.entries()[2].value.as_str(), "body");
}

}  // namespace
}  // namespace folioscan
