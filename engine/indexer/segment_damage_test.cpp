// Whole-segment damage: a small segment of the application's schema is written into a real folder,
// then each of its component files in turn gets its bytes changed (three ways) and its body cut
// (every byte and length of a small body, a stride of the larger ones), and the segment is opened
// and read the way a search reads it. Each read must end in an error or in an answer the readers'
// own checks allow (doc ids increasing and below max_doc, as many documents as declared); a crash,
// a hang or a read outside the bytes (made visible by ASan/UBSan) is the fault this test exists to
// catch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/common/endian.h"
#include "engine/directory/footer.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/schema/stored_document.h"
#include "engine/schema/test_schemas.h"
#include "engine/store/store_reader.h"

namespace vantrel {
namespace {

using testing::TempDir;

// More terms than this means the reader followed damaged bytes into a loop.
constexpr size_t kMaxTermsPerField = 10000;
// Damaged positions sampled per file body (about; all of a small body), which keeps the sweep
// within seconds; the last bytes of each body are always all taken.
constexpr size_t kSamplesPerFile = 100;
constexpr size_t kAlwaysTail = 24;

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A handful of documents with a few terms per field: every component file stays small, yet the
// body crosses a position block and the store holds several documents.
std::vector<VantrelDocument> small_documents() {
  const char* bodies[] = {
      "alpha beta gamma. delta alpha",
      "beta beta epsilon zeta eta theta iota kappa lambda mu",
      "",
      "gamma delta alpha alpha alpha omega",
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
  };
  std::vector<VantrelDocument> docs;
  for (size_t i = 0; i < std::size(bodies); ++i) {
    VantrelDocument doc;
    doc.add_text(0, "report " + std::to_string(i) + ".pdf");
    doc.add_text(1, "/data/case" + std::to_string(i % 2) + "/report " + std::to_string(i));
    doc.add_text(2, "/data");
    doc.add_text(3, i % 2 ? "1" : "0");
    doc.add_text(4, "/data/file" + std::to_string(i) + std::string(1, '\0') + "17 0 " +
                        std::to_string(1000 + i));
    doc.add_text(5, bodies[i]);
    docs.push_back(std::move(doc));
  }
  // One term in many positions of one document, so its positions fill more than one block.
  std::string long_body;
  for (int i = 0; i < 140; ++i) long_body += i % 3 ? "alpha " : "beta ";
  docs[1].add_text(5, long_body);
  return docs;
}

// What a read met: damage reported as errors, and the clean answers it read.
struct Tally {
  size_t errors = 0;
  size_t postings = 0;   // terms walked to their end without error
  size_t documents = 0;  // stored documents decoded
  void count(bool ok) { errors += !ok; }
};

// Walks a term's postings by advance, reading positions, and checks what every clean cursor
// guarantees.
void walk_by_advance(SegmentPostings& postings, const TermInfo& info, DocId max_doc, Tally& tally) {
  std::vector<uint32_t> positions;
  uint64_t count = 0;
  DocId prev = 0;
  while (postings.doc() != DOCSET_END) {
    const DocId doc = postings.doc();
    ASSERT_LT(doc, max_doc);
    if (count > 0) {
      ASSERT_GT(doc, prev);
    }
    ASSERT_LE(++count, info.doc_freq);
    prev = doc;
    postings.term_freq();
    postings.positions(positions);
    postings.advance();
  }
  EXPECT_EQ(postings.advance(), DOCSET_END);
  tally.count(!postings.error());
  if (!postings.error()) {
    EXPECT_EQ(count, info.doc_freq);
    ++tally.postings;
  }
}

void walk_by_seek(SegmentPostings& postings, DocId max_doc, Tally& tally) {
  std::vector<uint32_t> positions;
  for (DocId target = 1; postings.doc() != DOCSET_END; target += 2) {
    const DocId current = postings.doc();
    const DocId doc = postings.seek(target);
    if (doc == DOCSET_END) break;
    ASSERT_LT(doc, max_doc);
    ASSERT_GE(doc, std::min(target, current));
    postings.positions(positions);
  }
  tally.count(!postings.error());
}

void read_field(const SegmentReader& reader, Field field, Tally& tally) {
  auto inverted = reader.inverted_index(field);
  tally.count(inverted.has_value());
  if (!inverted) return;
  const InvertedIndexReader& index = **inverted;
  const DocId max_doc = reader.max_doc();
  TermStreamer terms = index.terms().stream();
  size_t seen = 0;
  while (terms.advance()) {
    ASSERT_LT(++seen, kMaxTermsPerField);
    const TermInfo info = terms.value();
    // The lookup by key goes through the dictionary's other path.
    auto looked_up = index.get_term_info(terms.key());
    tally.count(looked_up.has_value());
    auto postings = index.read_postings_from_terminfo(info, RecordOption::WithFreqsAndPositions);
    tally.count(postings.has_value());
    if (postings) walk_by_advance(*postings, info, max_doc, tally);
    auto seeking = index.read_postings_from_terminfo(info, RecordOption::WithFreqsAndPositions);
    if (seeking) walk_by_seek(*seeking, max_doc, tally);
  }
  tally.count(!terms.error());
}

void read_norms(const SegmentReader& reader, Field field, Tally& tally) {
  if (!reader.schema()->get_field_entry(field).has_fieldnorms()) return;
  auto norms = reader.get_fieldnorms_reader(field);
  tally.count(norms.has_value());
  if (!norms) return;
  ASSERT_EQ(norms->num_docs(), reader.max_doc());
  for (uint32_t d = 0; d < norms->num_docs(); ++d) norms->fieldnorm(d);
}

void read_store(const SegmentReader& reader, Tally& tally) {
  auto store = StoreReader::open(reader.store_file(), 0);
  tally.count(store.has_value());
  if (!store) return;
  for (uint32_t d = 0; d < reader.max_doc(); ++d) {
    auto bytes = store->read_stored_doc_bytes(d);
    tally.count(bytes.has_value());
    if (!bytes) continue;
    auto doc = deserialize_stored_document(bytes->span());
    tally.count(doc.has_value());
    tally.documents += doc.has_value();
  }
}

void read_fast_fields(const SegmentReader& reader, Tally& tally) {
  auto columns = reader.fast_fields().columnar().all_columns();
  tally.count(columns.has_value());
}

// Opens the segment and reads everything a search would.
void read_everything(const Segment& segment, Tally& tally) {
  auto opened = open_segment_reader(segment);
  tally.count(opened.has_value());
  if (!opened) return;
  const SegmentReader& reader = **opened;
  ASSERT_EQ(reader.max_doc(), segment.meta.max_doc());
  for (Field field = 0; field < reader.schema()->num_fields(); ++field) {
    ASSERT_NO_FATAL_FAILURE(read_field(reader, field, tally));
    ASSERT_NO_FATAL_FAILURE(read_norms(reader, field, tally));
  }
  read_store(reader, tally);
  read_fast_fields(reader, tally);
}

// The length of the managed footer at the end of `file` (JSON, its u32 length, the u32 magic).
size_t footer_len(std::span<const uint8_t> file) {
  EXPECT_GE(file.size(), 8u);
  const uint32_t json_len = read_le<uint32_t>(file.data() + file.size() - 8);
  EXPECT_EQ(read_le<uint32_t>(file.data() + file.size() - 4), kFooterMagicNumber);
  return json_len + 8;
}

class SegmentDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = create_index_in_dir(dir_.path(), testing::app_schema());
    ASSERT_TRUE(index) << index.error().display();
    testing::BuiltSegment built = testing::build_segment(*index, small_documents());
    ASSERT_TRUE(built.reader);
    segment_ = built.segment;
    // The undamaged segment reads cleanly and whole; the sweep below relies on that baseline.
    Tally clean;
    ASSERT_NO_FATAL_FAILURE(read_everything(*segment_, clean));
    EXPECT_EQ(clean.errors, 0u);
    EXPECT_GT(clean.postings, 40u);
    EXPECT_EQ(clean.documents, 5u);
  }

  // Byte changes (xor 0x01, xor 0xFF, zero) and truncations of the body behind the original
  // footer, which the readers never see; a few changed footer bytes and cuts into the footer.
  // The file is changed in place through one descriptor: rewriting it whole each time costs a
  // writeback per case on common file systems and makes the sweep slow.
  void sweep(SegmentComponent component) {
    const std::filesystem::path path = dir_.path() / segment_->relative_path(component);
    const std::vector<uint8_t> original = read_file(path);
    ASSERT_FALSE(original.empty()) << path;
    const size_t body_len = original.size() - footer_len(original);
    const std::span<const uint8_t> footer(original.data() + body_len, original.size() - body_len);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    auto put = [&](size_t at, std::span<const uint8_t> bytes) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(bytes.size()));
    };
    auto resize = [&](size_t len) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0); };

    // Small bodies are swept byte by byte; larger ones at an odd stride, so that successive
    // samples fall on different offsets within repeated structures. The end of a body holds
    // the section directory, so its last bytes and cuts are always all taken.
    const size_t stride = (body_len / kSamplesPerFile) | 1;
    auto sampled = [&](size_t i) { return i % stride == 0 || i + kAlwaysTail >= body_len; };
    for (size_t i = 0; i < body_len; ++i) {
      if (!sampled(i)) continue;
      for (int way = 0; way < 3; ++way) {
        const uint8_t changed = way == 2 ? 0 : original[i] ^ (way == 0 ? 0x01 : 0xFF);
        if (changed == original[i]) continue;
        ASSERT_NO_FATAL_FAILURE(put(i, {&changed, 1}));
        ASSERT_NO_FATAL_FAILURE(read_everything(*segment_, tally_))
            << "byte " << i << " of " << body_len << " set to " << int{changed};
      }
      ASSERT_NO_FATAL_FAILURE(put(i, {&original[i], 1}));
    }
    // The footer's own parsing has its tests; here only that a damaged one is handled.
    for (size_t i : {body_len, original.size() - 8, original.size() - 1}) {
      const uint8_t changed = original[i] ^ 0xFF;
      ASSERT_NO_FATAL_FAILURE(put(i, {&changed, 1}));
      ASSERT_NO_FATAL_FAILURE(read_everything(*segment_, tally_)) << "footer byte " << i;
      ASSERT_NO_FATAL_FAILURE(put(i, {&original[i], 1}));
    }
    for (size_t len = 0; len < body_len; ++len) {
      if (!sampled(len)) continue;
      ASSERT_NO_FATAL_FAILURE(resize(len));
      ASSERT_NO_FATAL_FAILURE(put(len, footer));
      ASSERT_NO_FATAL_FAILURE(read_everything(*segment_, tally_)) << "body cut to " << len;
    }
    for (size_t len :
         {size_t{0}, size_t{3}, body_len, body_len + 1, original.size() - 5, original.size() - 1}) {
      ASSERT_NO_FATAL_FAILURE(resize(len));
      ASSERT_NO_FATAL_FAILURE(put(0, std::span(original).first(len)));
      ASSERT_NO_FATAL_FAILURE(read_everything(*segment_, tally_)) << "file cut to " << len;
    }
    ASSERT_NO_FATAL_FAILURE(put(0, original));
    ::close(fd);
  }

  TempDir dir_;
  std::optional<Segment> segment_;
  Tally tally_;  // over the whole sweep
};

TEST_F(SegmentDamage, EveryByteChangeAndTruncationOfEachComponent) {
  const std::pair<SegmentComponent, const char*> components[] = {
      {SegmentComponent::Terms, ".term"},      {SegmentComponent::Postings, ".idx"},
      {SegmentComponent::Positions, ".pos"},   {SegmentComponent::FieldNorms, ".fieldnorm"},
      {SegmentComponent::FastFields, ".fast"}, {SegmentComponent::Store, ".store"},
  };
  for (const auto& [component, name] : components) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(sweep(component));
  }
  // The damage was seen: many reads refused it, and many others still read clean answers.
  EXPECT_GT(tally_.errors, 500u);
  EXPECT_GT(tally_.postings, 10000u);
}

}  // namespace
}  // namespace vantrel
