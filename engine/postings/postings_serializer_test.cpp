/*
 * Checks the exact ".idx" and ".pos" bytes that FieldPostingsSerializer writes for small terms,
 * and reads them back through InvertedIndexReader where decoding matters. one_term writes a single
 * term "t" through write_field, and term_info reopens the bytes and fetches that term's TermInfo.
 * The cases cover a lone tail document, full blocks of width 0 and 1, a tail after a full block,
 * the 12-byte skip entry with positions, the capped block-max frequency, a term without
 * frequencies in a frequency field, term ordering, and the panic on reopening a term.
 */
#include "engine/postings/postings_serializer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/common/panic.h"
#include "engine/postings/postings_test_support.h"

namespace vantrel {
namespace {

using testing::FieldBytes;
using testing::key;
using testing::open_field;
using testing::write_field;
using Bytes = std::vector<uint8_t>;

// Writes one term "t" over `docs` with the given term frequencies (1 when empty).
FieldBytes one_term(RecordOption option, const std::vector<DocId>& docs,
                    std::vector<uint32_t> tfs = {}, bool record_freqs = true,
                    std::optional<FieldNormReader> norms = std::nullopt, uint64_t tokens = 0) {
  // Frequencies default to 1 per document when none are given.
  if (tfs.empty()) tfs.assign(docs.size(), 1);
  return write_field(
      option,
      [&](FieldPostingsSerializer& s) {
        ASSERT_TRUE(s.new_term(key("t"), static_cast<uint32_t>(docs.size()), record_freqs));
        std::vector<uint32_t> deltas;
        for (size_t i = 0; i < docs.size(); ++i) {
          // One delta of 1 per occurrence, and only when the field records positions; otherwise
          // the span is empty.
          deltas.assign(option == RecordOption::WithFreqsAndPositions ? tfs[i] : 0, 1);
          // With record_freqs false, tf 0 is passed, and it is never written because the term then
          // has no frequencies.
          s.write_doc(docs[i], record_freqs ? tfs[i] : 0, deltas);
        }
        ASSERT_TRUE(s.close_term());
      },
      std::move(norms), tokens);
}

std::vector<DocId> range(DocId from, DocId to) {
  // Half-open range: range(0, 128) gives the 128 ids 0 to 127.
  std::vector<DocId> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TermInfo term_info(const FieldBytes& bytes, RecordOption option) {
  auto reader = open_field(bytes, option);
  auto info = reader->get_term_info(key("t"));
  // The lookup can fail and can find nothing, so both layers must hold a value.
  EXPECT_TRUE(info && *info);
  return **info;
}

TEST(PostingsSerializer, OneDocumentWithFrequency) {
  const FieldBytes field = one_term(RecordOption::WithFreqs, {7}, {3});
  // Below 128 documents there is no skip data. 0x87 is VInt 7 (the high bit marks a VInt's last
  // byte), the plain delta from 0; 0x83 is tf 3, stored as is.
  EXPECT_EQ(field.postings, (Bytes{0x87, 0x83}));
  const TermInfo info = term_info(field, RecordOption::WithFreqs);
  EXPECT_EQ(info.doc_freq, 1u);
  // Two bytes counted from after the u64 token count.
  EXPECT_EQ(info.postings_range, (TermInfo::Range{0, 2}));
  EXPECT_EQ(info.positions_range, (TermInfo::Range{0, 0}));
  EXPECT_TRUE(field.positions.empty());
}

TEST(PostingsSerializer, DenseFirstBlockTakesNoBlockBytes) {
  // Docs 0..127: every strict delta is 0, so width 0 and only the skip entry remains.
  const FieldBytes freqs = one_term(RecordOption::WithFreqs, range(0, 128));
  // Skip length 8: u32 127, doc width 0x40, tf width 0 (every tf − 1 is 0), and pair 0 0. Both
  // widths are 0, so no block bytes follow.
  EXPECT_EQ(freqs.postings, (Bytes{0x88, 127, 0, 0, 0, 0x40, 0, 0, 0}));
  const FieldBytes basic = one_term(RecordOption::Basic, range(0, 128));
  // A Basic entry has only the last doc and the width byte: 5 bytes.
  EXPECT_EQ(basic.postings, (Bytes{0x85, 127, 0, 0, 0, 0x40}));
}

TEST(PostingsSerializer, TailAfterFullBlockUsesPlainDelta) {
  std::vector<DocId> docs = range(0, 128);
  docs.push_back(200);
  const FieldBytes field = one_term(RecordOption::WithFreqs, docs);
  // Skip entry, no block bytes, then the tail: 200 − 127 = 73 (not minus one), tf 1.
  EXPECT_EQ(field.postings, (Bytes{0x88, 127, 0, 0, 0, 0x40, 0, 0, 0, 0x80 | 73, 0x81}));
  EXPECT_EQ(term_info(field, RecordOption::WithFreqs).doc_freq, 129u);
}

TEST(PostingsSerializer, TwoFullBlocksAndStrictDeltas) {
  // Even docs: first block deltas 0, 1, 1, ... (width 1); the second block starts one gap after
  // the first block's last doc, so all its deltas are 1.
  std::vector<DocId> docs;
  for (DocId d = 0; d < 512; d += 2) docs.push_back(d);
  const FieldBytes field = one_term(RecordOption::Basic, docs);
  // One length byte, two 5-byte entries and two 16-byte blocks of width 1 (128 bits each): 43
  // bytes.
  ASSERT_EQ(field.postings.size(), 1u + 2 * 5 + 2 * 16);
  EXPECT_EQ(field.postings[0], 0x80 | 10);
  // The first entry is last doc 254 with width 0x41. The second is 510, stored little-endian as
  // 0xFE 0x01, also with 0x41.
  EXPECT_EQ(Bytes(field.postings.begin() + 1, field.postings.begin() + 11),
            (Bytes{254, 0, 0, 0, 0x41, 0xFE, 0x01, 0, 0, 0x41}));
  // Lane 0 of block 1 holds v[0] = 0 then 1s: word 0xFFFFFFFE; the other lanes are all ones.
  EXPECT_EQ(Bytes(field.postings.begin() + 11, field.postings.begin() + 27),
            (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF}));
  // All second-block deltas are 1: 256 − 254 − 1, then 258 − 256 − 1, and so on.
  EXPECT_EQ(Bytes(field.postings.begin() + 27, field.postings.end()), Bytes(16, 0xFF));
}

TEST(PostingsSerializer, FrequencyWidthAndPositionsSkipEntry) {
  std::vector<uint32_t> tfs(128, 1);
  tfs[5] = 4;  // width 2 for tf − 1 = 3
  const FieldBytes field = one_term(RecordOption::WithFreqsAndPositions, range(0, 128), tfs);
  ASSERT_GE(field.postings.size(), 13u);
  // last doc, width 0x40, tf width 2, tf sum 131, block-max pair 0 0 (no norms).
  EXPECT_EQ(Bytes(field.postings.begin(), field.postings.begin() + 13),
            (Bytes{0x8C, 127, 0, 0, 0, 0x40, 2, 131, 0, 0, 0, 0, 0}));
  // Docs 0 to 127 give doc width 0, so no doc bytes. The tf block at width 2 takes 128 × 2 / 8 =
  // 32 bytes, and there is no tail.
  EXPECT_EQ(field.postings.size(), 13u + 32);
  // Positions: one full block of 128 deltas of 1 (width 1), then a tail of 3.
  EXPECT_EQ(field.positions[0], 0x81);
  EXPECT_EQ(field.positions[1], 1);
  // 131 deltas: 2 head bytes, a 16-byte block of width 1, and 3 tail VInts.
  EXPECT_EQ(field.positions.size(), 2u + 16 + 3);
  EXPECT_EQ(term_info(field, RecordOption::WithFreqsAndPositions).positions_range,
            (TermInfo::Range{0, field.positions.size()}));
}

TEST(PostingsSerializer, BlockMaxPairCapsTermFrequencyAt255) {
  std::vector<uint32_t> tfs(128, 1);
  tfs[50] = 300;
  // 1000 documents, each with fieldnorm id 5, and 5000 tokens, so average_fieldnorm is 5.0 and
  // block-max data is written.
  const FieldBytes field = one_term(RecordOption::WithFreqs, range(0, 128), tfs, true,
                                    FieldNormReader::constant(1000, 5), 5000);
  // In the 9-byte WithFreqs entry, offsets 7 and 8 (after the length byte) are the block-max
  // fieldnorm id and tf. The 300 fits in the byte only as 255.
  EXPECT_EQ(field.postings[7], 5);
  EXPECT_EQ(field.postings[8], 255);
  auto reader = open_field(field, RecordOption::WithFreqs);
  auto postings = reader->read_postings_from_terminfo(term_info(field, RecordOption::WithFreqs),
                                                      RecordOption::WithFreqs);
  ASSERT_TRUE(postings);
  EXPECT_EQ(postings->skip_reader().block_max_fieldnorm_id(), 5);
  // The stored 255 is read back as 0xFFFFFFFF.
  EXPECT_EQ(postings->skip_reader().block_max_term_freq(), 0xFFFFFFFFu);
}

TEST(PostingsSerializer, TermWithoutFrequenciesInFrequencyField) {
  // A JSON number in a field that records frequencies: 5-byte entries and no frequency data,
  // which readers recognise from the skip length.
  const FieldBytes field = one_term(RecordOption::WithFreqs, range(0, 256), {}, false);
  // 256 documents make two full blocks of 5-byte entries, so the skip length is 10.
  EXPECT_EQ(field.postings[0], 0x80 | 10);
  auto reader = open_field(field, RecordOption::WithFreqs);
  auto postings = reader->read_postings_from_terminfo(term_info(field, RecordOption::WithFreqs),
                                                      RecordOption::WithFreqs);
  ASSERT_TRUE(postings);
  for (DocId d = 0; d < 256; ++d) {
    ASSERT_EQ(postings->doc(), d);
    // No frequencies are stored, yet the reader reports 1 for each document.
    ASSERT_EQ(postings->term_freq(), 1u);
    postings->advance();
  }
  EXPECT_EQ(postings->doc(), DOCSET_END);
  EXPECT_FALSE(postings->error());
}

TEST(PostingsSerializer, TermsFollowEachOtherAndDictionaryRejectsDisorder) {
  const FieldBytes field = write_field(RecordOption::WithFreqs, [](FieldPostingsSerializer& s) {
    ASSERT_TRUE(s.new_term(key("a"), 1, true));
    // The empty delta span is accepted because without positions the deltas are not checked.
    s.write_doc(1, 1, {});
    ASSERT_TRUE(s.close_term());
    ASSERT_TRUE(s.new_term(key("b"), 1, true));
    s.write_doc(2, 2, {});
    ASSERT_TRUE(s.close_term());
    // "a" does not sort after "b", so the dictionary refuses it. term_open_ stays false, so the
    // closing in write_field still succeeds.
    EXPECT_FALSE(s.new_term(key("a"), 1, true));
  });
  auto reader = open_field(field, RecordOption::WithFreqs);
  auto b = reader->get_term_info(key("b"));
  ASSERT_TRUE(b && *b);
  // "a" takes 2 bytes (0x81 0x81), so "b" starts at 2; its 0x82 0x82 ends at 4.
  EXPECT_EQ((*b)->postings_range, (TermInfo::Range{2, 4}));
}

TEST(PostingsSerializer, OpeningATermTwiceIsABug) {
  // The second new_term hits VANTREL_ASSERT while "a" is open, which the test expects to throw
  // Panic.
  EXPECT_THROW(write_field(RecordOption::Basic,
                           [](FieldPostingsSerializer& s) {
                             ASSERT_TRUE(s.new_term(key("a"), 1, false));
                             (void)s.new_term(key("b"), 1, false);
                           }),
               Panic);
}

}  // namespace
}  // namespace vantrel
