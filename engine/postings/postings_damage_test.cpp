// Damaged postings and positions: every byte change and truncation of a small term must end in
// a clean cursor (increasing docs below max_doc, DOCSET_END at the end) or an error, never a read
// outside the bytes. Run under ASan/UBSan to make the last part visible.
#include <gtest/gtest.h>

#include <random>

#include "engine/common/vint.h"
#include "engine/postings/postings_test_support.h"

namespace vantrel {
namespace {

using testing::FieldBytes;
using testing::key;
using testing::open_field;
using testing::write_field;

constexpr DocId kMaxDoc = 5000;

// 300 documents: two full blocks and a tail, frequencies and positions crossing position blocks.
FieldBytes sample_term(RecordOption option) {
  return write_field(option, [&](FieldPostingsSerializer& s) {
    ASSERT_TRUE(s.new_term(key("t"), 300, true));
    std::vector<uint32_t> deltas;
    for (DocId i = 0; i < 300; ++i) {
      const uint32_t tf = 1 + i % 3;
      deltas.assign(option == RecordOption::WithFreqsAndPositions ? tf : 0, 2);
      s.write_doc(i * 7 + 1, tf, deltas);
    }
    ASSERT_TRUE(s.close_term());
  });
}

// Walks the cursor to its end and checks what any cursor must guarantee.
void exhaust(SegmentPostings& postings) {
  DocId prev = 0;
  bool first = true;
  std::vector<uint32_t> positions;
  for (int steps = 0; steps < 1000 && postings.doc() != DOCSET_END; ++steps) {
    const DocId doc = postings.doc();
    ASSERT_LT(doc, kMaxDoc);
    if (!first) {
      ASSERT_GT(doc, prev);
    }
    first = false;
    prev = doc;
    postings.positions(positions);
    postings.advance();
  }
  ASSERT_EQ(postings.doc(), DOCSET_END);
  EXPECT_EQ(postings.advance(), DOCSET_END);
}

void exhaust_by_seek(SegmentPostings& postings) {
  for (DocId target = 0; postings.doc() != DOCSET_END; target += 97) {
    const DocId doc = postings.seek(target);
    if (doc == DOCSET_END) break;
    ASSERT_LT(doc, kMaxDoc);
    ASSERT_GE(doc, target);
  }
}

// Opens the damaged postings (and positions) of the sample term directly.
void read_damaged(const TermInfo& info, std::vector<uint8_t> postings,
                  std::vector<uint8_t> positions, RecordOption option) {
  InvertedIndexReader reader(TermDictionary::empty(), FileSlice(SharedBytes::from_vector(postings)),
                             FileSlice(SharedBytes::from_vector(positions)), option, 0, kMaxDoc);
  TermInfo clipped = info;
  clipped.postings_range.end =
      std::min<uint64_t>(clipped.postings_range.end, reader.postings_file_slice().len());
  clipped.positions_range.end =
      std::min<uint64_t>(clipped.positions_range.end, reader.positions_file_slice().len());
  for (int by_seek = 0; by_seek < 2; ++by_seek) {
    auto opened = reader.read_postings_from_terminfo(clipped, option);
    if (!opened) continue;
    if (by_seek) {
      exhaust_by_seek(*opened);
    } else {
      exhaust(*opened);
    }
  }
}

class PostingsDamage : public ::testing::TestWithParam<RecordOption> {};

TEST_P(PostingsDamage, EveryByteChangeAndTruncation) {
  const RecordOption option = GetParam();
  const FieldBytes field = sample_term(option);
  auto reader = open_field(field, option, kMaxDoc);
  const TermInfo info = **reader->get_term_info(key("t"));
  for (size_t i = 0; i < field.postings.size(); ++i) {
    for (uint8_t change : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x40}}) {
      std::vector<uint8_t> damaged = field.postings;
      damaged[i] ^= change;
      read_damaged(info, damaged, field.positions, option);
    }
    read_damaged(info, std::vector<uint8_t>(field.postings.begin(), field.postings.begin() + i),
                 field.positions, option);
  }
  for (size_t i = 0; i < field.positions.size(); ++i) {
    std::vector<uint8_t> damaged = field.positions;
    damaged[i] ^= 0xFF;
    read_damaged(info, field.postings, damaged, option);
    read_damaged(info, field.postings,
                 std::vector<uint8_t>(field.positions.begin(), field.positions.begin() + i),
                 option);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, PostingsDamage,
                         ::testing::Values(RecordOption::Basic, RecordOption::WithFreqs,
                                           RecordOption::WithFreqsAndPositions));

// Specific damage, each reported through the cursor's sticky error.
TEST(PostingsDamage, ReportedAsErrors) {
  const FieldBytes field = sample_term(RecordOption::WithFreqs);
  auto reader = open_field(field, RecordOption::WithFreqs, kMaxDoc);
  const TermInfo info = **reader->get_term_info(key("t"));
  // Byte 0 is the skip length (16 → 1 byte); entry k starts at 1 + 8k.
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"doc width above 32", 1 + 4, 0x40 | 33},        {"tf width above 32", 1 + 5, 40},
      {"last doc beyond max_doc", 1 + 2, 0x7F},        {"last doc off the block", 1, 0},
      {"second block before the first", 1 + 8 + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = field.postings;
    damaged[c.at] = c.value;
    InvertedIndexReader broken(TermDictionary::empty(),
                               FileSlice(SharedBytes::from_vector(damaged)), FileSlice::empty(),
                               RecordOption::WithFreqs, 0, kMaxDoc);
    auto postings = broken.read_postings_from_terminfo(info, RecordOption::WithFreqs);
    ASSERT_TRUE(postings);
    while (postings->doc() != DOCSET_END) postings->advance();
    ASSERT_TRUE(postings->error());
    EXPECT_EQ(postings->error()->kind(), VantrelError::Kind::DataCorrupted);
    // Sticky, and the cursor stays at the end.
    EXPECT_EQ(postings->seek(10), DOCSET_END);
    EXPECT_TRUE(postings->error());
  }
}

TEST(PostingsDamage, TailThatDoesNotIncreaseOrIsTruncated) {
  // Three docs as a tail: deltas 5, 0 (repeats doc 5), 1.
  const std::vector<uint8_t> repeated = {0x85, 0x80, 0x81};
  auto postings = BlockSegmentPostings::open(3, SharedBytes::copy_of(repeated), RecordOption::Basic,
                                             RecordOption::Basic, kMaxDoc);
  ASSERT_TRUE(postings);
  EXPECT_TRUE(postings->docs().empty());
  EXPECT_TRUE(postings->error());

  const std::vector<uint8_t> truncated = {0x85, 0x01};
  postings = BlockSegmentPostings::open(3, SharedBytes::copy_of(truncated), RecordOption::Basic,
                                        RecordOption::Basic, kMaxDoc);
  ASSERT_TRUE(postings);
  EXPECT_TRUE(postings->error());

  // Frequencies announced by the bytes but cut short.
  const std::vector<uint8_t> short_freqs = {0x85, 0x81, 0x82};
  postings = BlockSegmentPostings::open(2, SharedBytes::copy_of(short_freqs),
                                        RecordOption::WithFreqs, RecordOption::WithFreqs, kMaxDoc);
  ASSERT_TRUE(postings);
  EXPECT_TRUE(postings->error());

  const std::vector<uint8_t> beyond = {0x80 | 0x7F, 0x80 | 0x7F};
  postings = BlockSegmentPostings::open(1, SharedBytes::copy_of(beyond), RecordOption::Basic,
                                        RecordOption::Basic, 100);
  ASSERT_TRUE(postings);
  EXPECT_TRUE(postings->error());
}

TEST(PostingsDamage, TermInfoRangesAreCheckedAgainstTheSections) {
  const FieldBytes field = sample_term(RecordOption::WithFreqsAndPositions);
  auto reader = open_field(field, RecordOption::WithFreqsAndPositions, kMaxDoc);
  TermInfo info = **reader->get_term_info(key("t"));
  TermInfo past = info;
  past.postings_range.end += 1;
  auto r = reader->read_postings_from_terminfo(past, RecordOption::WithFreqs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VantrelError::Kind::DataCorrupted);
  TermInfo backwards = info;
  backwards.postings_range.start = backwards.postings_range.end + 1;
  EXPECT_FALSE(reader->read_postings_from_terminfo(backwards, RecordOption::Basic));
  TermInfo positions_past = info;
  positions_past.positions_range.end = field.positions.size() + 10;
  EXPECT_FALSE(
      reader->read_postings_from_terminfo(positions_past, RecordOption::WithFreqsAndPositions));
  // Without positions requested, the positions range is not read.
  EXPECT_TRUE(reader->read_postings_from_terminfo(positions_past, RecordOption::WithFreqs));
}

TEST(PositionReaderDamage, WidthsAndTails) {
  // Width 33 in the head.
  const std::vector<uint8_t> wide = {0x81, 33};
  EXPECT_FALSE(PositionReader::open(SharedBytes::copy_of(wide)));
  // A block announced but not there.
  const std::vector<uint8_t> missing = {0x81, 2, 0, 0};
  EXPECT_FALSE(PositionReader::open(SharedBytes::copy_of(missing)));
  // No VInt at all.
  auto empty = PositionReader::open(SharedBytes());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "An IO error occurred: 'Reach end of buffer while reading VInt'");
  // A tail of 129 values is more than a block.
  std::vector<uint8_t> long_tail = {0x80};
  long_tail.insert(long_tail.end(), 129, 0x81);
  auto reader = PositionReader::open(SharedBytes::copy_of(long_tail));
  ASSERT_TRUE(reader);
  std::vector<uint32_t> out(3);
  reader->read(0, out);
  EXPECT_TRUE(reader->error());
  // Reading past the last position.
  const std::vector<uint8_t> two = {0x80, 0x81, 0x82};
  reader = PositionReader::open(SharedBytes::copy_of(two));
  ASSERT_TRUE(reader);
  reader->read(0, out);
  EXPECT_TRUE(reader->error());
}

}  // namespace
}  // namespace vantrel
