// Segment merges checked against one-go segments: seeded random segments (text fields of every
// record option, numbers, facets, JSON with text and non-text leaves, a fast sort field) are
// merged, with and without deletes, stacked and in sort order; a second index receives the same
// live documents in the merged order in one segment. Both are read back through segment readers
// and compared term by term (documents, frequencies and positions by advance and by seek),
// together with field norms, stored documents and the sort column. Without deletes the inverted
// index files must be equal byte for byte.
#include "engine/indexer/segment_merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/fastfield/fast_field_readers.h"
#include "engine/indexer/postings_merge.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/store/store_reader.h"

namespace vantrel {
namespace {

using testing::BuiltSegment;
using testing::TempDir;

// These field numbers must match the order in which `merge_schema` adds the fields, from 0 to 7.
constexpr Field kTextPos = 0, kTextFreq = 1, kTextBasic = 2, kId = 3, kFacet = 4, kJson = 5,
                kStoredOnly = 6, kShort = 7;

SchemaPtr merge_schema() {
  SchemaBuilder b;
  TextOptions positions;
  positions.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  positions.stored = true;
  b.add_text_field("text_pos", positions);
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  b.add_text_field("text_freq", freqs);
  TextOptions basic;
  basic.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  basic.stored = true;
  b.add_text_field("text_basic", basic);
  // `id` must be a fast field, because the sort tests and `expect_same_segment` read its column.
  b.add_field({"id", FieldType::u64({true, true, true, true, false})});
  b.add_field({"facet", FieldType::facet({true})});
  JsonObjectOptions json;
  json.stored = true;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "default"};
  b.add_field({"json", FieldType::json_object(json)});
  // `stored_only` must end up with no postings or term dictionary section, which the empty-merge
  // test checks.
  b.add_field({"stored_only", FieldType::u64({false, false, false, true, false})});
  TextOptions short_text;
  short_text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_text_field("short", short_text);
  return std::move(b).build();
}

// Words with a skewed distribution, so that some terms fill whole postings blocks.
std::string words(std::mt19937& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng() % 1000;
    // Half of the draws map to w0–w5, 40% to w6–w45 and the rest to w46–w445. For example, r=123
    // gives w3, r=612 gives 6+12=w18, and r=950 gives 46+150=w196. The few hot words fill whole
    // postings blocks.
    const uint32_t w = r < 500 ? r % 6 : r < 900 ? 6 + r % 40 : 46 + r % 400;
    if (!out.empty()) out += ' ';
    out += "w" + std::to_string(w);
  }
  return out;
}

VantrelDocument random_doc(std::mt19937& rng, uint64_t id) {
  VantrelDocument doc;
  doc.add_text(kTextPos, words(rng, 1 + rng() % 80));
  // A quarter of the documents get a second value, so `text_pos` is multi-valued in some
  // documents.
  if (rng() % 4 == 0) doc.add_text(kTextPos, words(rng, 1 + rng() % 5));
  doc.add_text(kTextFreq, words(rng, 1 + rng() % 30));
  doc.add_text(kTextBasic, "tag" + std::to_string(rng() % 12));
  doc.add_field_value(kId, OwnedValue::u64(id));
  doc.add_field_value(kFacet,
                      OwnedValue::facet(Facet::from_segments(
                          {"c" + std::to_string(rng() % 3), "s" + std::to_string(rng() % 4)})));
  // The JSON object has text, number and boolean leaves. `words(rng, 0)` yields an empty string,
  // so "t" is sometimes empty.
  OwnedValue::Object object{{"t", OwnedValue::str(words(rng, rng() % 4))},
                            {"n", OwnedValue::u64(rng() % 9)},
                            {"flag", OwnedValue::boolean(rng() % 2)}};
  doc.add_field_value(kJson, OwnedValue::object(object));
  // The stored-only value is derived from the id, so each stored document differs from every
  // other.
  doc.add_field_value(kStoredOnly, OwnedValue::u64(id * 7));
  // `short` is present in about two thirds of the documents and holds at most six tokens, so its
  // token counts stay exact when they are estimated from norms.
  if (rng() % 3) doc.add_text(kShort, words(rng, 1 + rng() % 6));
  return doc;
}

Result<Index> make_index(const TempDir& dir, IndexSettings settings = {}) {
  IndexCreationRequest request;
  request.schema = merge_schema();
  request.settings = std::move(settings);
  return create_index_in_dir(dir.path(), std::move(request));
}

// Merges `segments` into a new segment of `index` and opens it.
struct MergeOutcome {
  Result<uint32_t> max_doc;
  Segment segment;
  std::shared_ptr<SegmentReader> reader;
  MappingType mapping_type = MappingType::Stacked;
};

MergeOutcome merge(const Index& index, const std::vector<Segment>& segments,
                   std::vector<std::optional<AliveBitSet>> alive = {}) {
  // The outcome starts with count 0 and a fresh segment. The segment is replaced by one with the
  // merged count once the merge succeeds.
  MergeOutcome out{0, new_segment(index), nullptr};
  auto merger = open_segment_merger(index.schema(), index.settings(), segments, std::move(alive));
  if (!merger) {
    out.max_doc = Error(merger.error());
    return out;
  }
  // The mapping is computed here only to record its type, since `merge_segments` builds its own.
  // If this fails, the type stays Stacked.
  if (auto mapping = doc_id_mapping(*merger)) out.mapping_type = mapping->mapping_type();
  auto serializer = open_segment_serializer(out.segment, true);
  if (!serializer) {
    out.max_doc = Error(serializer.error());
    return out;
  }
  out.max_doc = merge_segments(*merger, std::move(*serializer));
  if (!out.max_doc) return out;
  // The segment is reopened with a meta that carries the merged document count, so the reader sees
  // the right max_doc.
  out.segment = segment_of(index, out.segment.meta.with_max_doc(*out.max_doc));
  auto reader = open_segment_reader(out.segment);
  EXPECT_TRUE(reader) << reader.error().display();
  if (reader) out.reader = std::move(*reader);
  return out;
}

// The inverted index of every indexed field, term by term.
void expect_same_postings(const SegmentReader& got, const SegmentReader& want, const Schema& schema,
                          bool exact_token_counts) {
  for (Field field = 0; field < schema.num_fields(); ++field) {
    SCOPED_TRACE("field " + schema.get_field_name(field));
    const auto record = field_postings_record_option(schema.get_field_entry(field));
    // Fields with no postings record option, such as the stored-only one, have no inverted index
    // to compare.
    if (!record) continue;
    auto a = got.inverted_index(field);
    auto b = want.inverted_index(field);
    ASSERT_TRUE(a && b);
    if (exact_token_counts) {
      EXPECT_EQ((*a)->total_num_tokens(), (*b)->total_num_tokens());
    }
    ASSERT_EQ((*a)->terms().num_terms(), (*b)->terms().num_terms());
    TermStreamer sa = (*a)->terms().stream();
    TermStreamer sb = (*b)->terms().stream();
    std::vector<uint32_t> pa, pb;
    // The expected term stream drives the loop. The merged stream must give the same key at every
    // step and must be empty afterwards, which is checked after the loop.
    while (sb.advance()) {
      ASSERT_TRUE(sa.advance());
      const std::string key(sb.key().begin(), sb.key().end());
      ASSERT_EQ(std::string(sa.key().begin(), sa.key().end()), key);
      ASSERT_EQ(sa.value().doc_freq, sb.value().doc_freq) << key;
      auto x = (*a)->read_postings_from_terminfo(sa.value(), *record);
      auto y = (*b)->read_postings_from_terminfo(sb.value(), *record);
      ASSERT_TRUE(x && y);
      EXPECT_EQ(x->block_cursor().has_decoded_freqs(), y->block_cursor().has_decoded_freqs());
      std::vector<DocId> docs;
      // The merged postings `x` are advanced in step with `y`, so documents, frequencies and
      // positions are compared at the same place. At the end, `x` must also be exhausted.
      for (DocId d = y->doc(); d != DOCSET_END; d = y->advance()) {
        docs.push_back(d);
        ASSERT_EQ(x->doc(), d) << key;
        ASSERT_EQ(x->term_freq(), y->term_freq()) << key;
        x->positions(pa);
        y->positions(pb);
        ASSERT_EQ(pa, pb) << key << " doc " << d;
        x->advance();
      }
      EXPECT_EQ(x->doc(), DOCSET_END) << key;
      EXPECT_FALSE(x->error());
      // Seeking to every third document of the term and just past it.
      auto s = (*a)->read_postings_from_terminfo(sa.value(), *record);
      for (size_t i = 0; i < docs.size(); i += 3) {
        EXPECT_EQ(s->seek(docs[i]), docs[i]) << key;
        const DocId next = i + 1 < docs.size() ? docs[i + 1] : DOCSET_END;
        EXPECT_EQ(s->seek(docs[i] + 1), next) << key;
      }
    }
    EXPECT_FALSE(sa.advance());
    EXPECT_FALSE(sa.error());
  }
}

void expect_same_segment(const SegmentReader& got, const SegmentReader& want, const Schema& schema,
                         bool exact_token_counts) {
  ASSERT_EQ(got.max_doc(), want.max_doc());
  // A merged segment carries no deletes, so every one of its documents is alive.
  EXPECT_EQ(got.num_docs(), got.max_doc());
  expect_same_postings(got, want, schema, exact_token_counts);
  // These are the fields whose norms are compared document by document.
  for (Field field : {kTextPos, kTextFreq, kId, kShort}) {
    auto a = got.get_fieldnorms_reader(field);
    auto b = want.get_fieldnorms_reader(field);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->num_docs(), got.max_doc());
    for (DocId d = 0; d < got.max_doc(); ++d) {
      ASSERT_EQ(a->fieldnorm_id(d), b->fieldnorm_id(d)) << "field " << field << " doc " << d;
    }
  }
  auto sa = StoreReader::open(got.store_file(), 4);
  auto sb = StoreReader::open(want.store_file(), 4);
  ASSERT_TRUE(sa && sb);
  for (DocId d = 0; d < got.max_doc(); ++d) {
    auto x = sa->read_stored_doc_bytes(d);
    auto y = sb->read_stored_doc_bytes(d);
    ASSERT_TRUE(x && y);
    ASSERT_EQ(x->to_vector(), y->to_vector()) << "stored doc " << d;
  }
  // Reading the document just past the end must fail, which shows the merged store holds no extra
  // document.
  EXPECT_FALSE(sa->read_stored_doc_bytes(got.max_doc()));
  // The `id` column doubles as the sort column, so this also checks the fast-field file document
  // by document.
  auto ca = open_fast_field_column(got.fast_fields(), "id");
  auto cb = open_fast_field_column(want.fast_fields(), "id");
  ASSERT_TRUE(ca && cb) << (ca ? cb.error().display() : ca.error().display());
  for (DocId d = 0; d < got.max_doc(); ++d) ASSERT_EQ((*ca)->value_at(d), (*cb)->value_at(d));
}

std::vector<uint8_t> component_bytes(const Segment& segment, SegmentComponent component) {
  auto slice = segment.open_read(component);
  EXPECT_TRUE(slice);
  // A missing component gives an empty vector plus a test failure, so the byte comparison still
  // fails visibly.
  if (!slice) return {};
  auto bytes = slice->read_bytes();
  return bytes ? bytes->to_vector() : std::vector<uint8_t>{};
}

// The source segments of one scenario with the documents each holds, and the custom alive sets.
struct Sources {
  std::vector<Segment> segments;
  std::vector<std::vector<VantrelDocument>> docs;
  std::vector<std::optional<AliveBitSet>> alive;
};

// Live documents in stacked order.
std::vector<VantrelDocument> stacked_live(const Sources& sources) {
  std::vector<VantrelDocument> out;
  for (size_t s = 0; s < sources.docs.size(); ++s) {
    for (size_t d = 0; d < sources.docs[s].size(); ++d) {
      // Empty `alive` means no custom sets at all, and a nullopt entry keeps its whole segment.
      // The result matches the stacked merged order.
      const auto& alive = sources.alive.empty() ? std::nullopt : sources.alive[s];
      if (!alive || alive->is_alive(static_cast<uint32_t>(d))) out.push_back(sources.docs[s][d]);
    }
  }
  return out;
}

// `sizes[k]` documents in segment k; ids from `ids` in order.
Sources build_sources(const Index& index, std::mt19937& rng, const std::vector<size_t>& sizes,
                      const std::vector<uint64_t>& ids) {
  Sources sources;
  // Ids are consumed across segments in order, so `ids` needs at least the sum of `sizes` entries.
  size_t next = 0;
  for (size_t size : sizes) {
    std::vector<VantrelDocument> docs;
    for (size_t i = 0; i < size; ++i) docs.push_back(random_doc(rng, ids[next++]));
    // A segment of a sorted index holds its documents in sort order (the ids are unique).
    if (const auto& sort = index.settings().sort_by_field) {
      const bool desc = sort->order == SortOrder::Desc;
      std::stable_sort(docs.begin(), docs.end(), [desc](const auto& a, const auto& b) {
        const uint64_t x = *a.get_first(kId)->as_u64(), y = *b.get_first(kId)->as_u64();
        return desc ? x > y : x < y;
      });
    }
    BuiltSegment built = testing::build_segment(index, docs);
    sources.segments.push_back(built.segment);
    sources.docs.push_back(std::move(docs));
  }
  return sources;
}

std::vector<uint64_t> iota_ids(size_t n) {
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  return ids;
}

// Random deletes: about a fifth of each segment, none in the first.
void add_random_deletes(Sources& sources, std::mt19937& rng) {
  sources.alive.clear();
  for (size_t s = 0; s < sources.segments.size(); ++s) {
    const auto n = static_cast<uint32_t>(sources.docs[s].size());
    // The first segment keeps no set, so every delete scenario merges segments both with and
    // without an alive set.
    if (s == 0) {
      sources.alive.push_back(std::nullopt);
      continue;
    }
    BitSet set = BitSet::full(n);
    for (uint32_t d = 0; d < n; ++d) {
      // Each document is dropped with probability 1/5.
      if (rng() % 5 == 0) set.remove(d);
    }
    sources.alive.push_back(AliveBitSet::from_bitset(set));
  }
}

size_t count_store_blocks(const FileSlice& store_file) {
  auto reader = StoreReader::open(store_file, 1);
  EXPECT_TRUE(reader);
  if (!reader) return 0;
  size_t n = 0;
  // Each checkpoint of the store marks one block, so the checkpoints are counted.
  for (auto cursor = reader->checkpoints(); cursor.next();) ++n;
  return n;
}

TEST(SegmentMerger, StackedMergeWithoutDeletesEqualsOneGoSegmentByteForByte) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // With the second seed the stores have many small blocks: the large ones are stacked.
    IndexSettings settings;
    if (seed == 2) settings.docstore_blocksize = 2048;
    TempDir dir, one_go_dir;
    auto index = make_index(dir, settings);
    auto one_go_index = make_index(one_go_dir, settings);
    ASSERT_TRUE(index && one_go_index);
    // The segment sizes sum to 150+1+230+90=471, which is the expected merged count. With no
    // deletes the mapping stays Stacked.
    Sources sources = build_sources(*index, rng, {150, 1, 230, 90}, iota_ids(471));
    MergeOutcome merged = merge(*index, sources.segments);
    ASSERT_TRUE(merged.max_doc) << merged.max_doc.error().display();
    EXPECT_EQ(*merged.max_doc, 471u);
    EXPECT_EQ(merged.mapping_type, MappingType::Stacked);
    ASSERT_TRUE(merged.reader);

    BuiltSegment one_go = testing::build_segment(*one_go_index, stacked_live(sources));
    ASSERT_TRUE(one_go.reader);
    expect_same_segment(*merged.reader, *one_go.reader, *index->schema(), true);
    // The store is left out of the byte comparison; with seed 2 it is checked block by block below
    // instead.
    for (SegmentComponent c :
         {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions,
          SegmentComponent::FieldNorms, SegmentComponent::FastFields}) {
      EXPECT_EQ(component_bytes(merged.segment, c), component_bytes(one_go.segment, c))
          << "component " << static_cast<int>(c);
    }
    if (seed == 2) {
      // Every source block kept as it was: the one-document segment's block is cut before the
      // next stacked store, so the merged store has exactly the sources' blocks.
      size_t source_blocks = 0;
      for (const Segment& segment : sources.segments) {
        auto file = segment.open_read(SegmentComponent::Store);
        ASSERT_TRUE(file);
        const size_t blocks = count_store_blocks(*file);
        // Each source store holds either one block (the one-document segment) or at least six
        // small blocks.
        EXPECT_TRUE(blocks == 1 || blocks >= 6) << blocks;
        source_blocks += blocks;
      }
      EXPECT_EQ(count_store_blocks(merged.reader->store_file()), source_blocks);
    }
  }
}

TEST(SegmentMerger, DeletedDocumentsAreDroppedFromEveryComponent) {
  for (uint32_t seed : {3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TempDir dir, one_go_dir;
    auto index = make_index(dir);
    auto one_go_index = make_index(one_go_dir);
    ASSERT_TRUE(index && one_go_index);
    // The segments sum to 200+140+260=600 documents, and `add_random_deletes` removes about a
    // fifth of the last two.
    Sources sources = build_sources(*index, rng, {200, 140, 260}, iota_ids(600));
    add_random_deletes(sources, rng);
    MergeOutcome merged = merge(*index, sources.segments, sources.alive);
    ASSERT_TRUE(merged.max_doc) << merged.max_doc.error().display();
    EXPECT_EQ(merged.mapping_type, MappingType::StackedWithDeletes);
    ASSERT_TRUE(merged.reader);
    const auto live = stacked_live(sources);
    EXPECT_EQ(*merged.max_doc, live.size());
    BuiltSegment one_go = testing::build_segment(*one_go_index, live);
    ASSERT_TRUE(one_go.reader);
    // Token counts of segments with deletes are estimated from the field norms, which are exact
    // only for short fields: the "short" field (at most 6 tokens) must match exactly.
    expect_same_segment(*merged.reader, *one_go.reader, *index->schema(), false);
    auto a = merged.reader->inverted_index(kShort);
    auto b = one_go.reader->inverted_index(kShort);
    EXPECT_EQ((*a)->total_num_tokens(), (*b)->total_num_tokens());
  }
}

TEST(SegmentMerger, DeletesFileOfASegmentIsApplied) {
  std::mt19937 rng(8);
  TempDir dir, one_go_dir;
  auto index = make_index(dir);
  auto one_go_index = make_index(one_go_dir);
  ASSERT_TRUE(index && one_go_index);
  Sources sources = build_sources(*index, rng, {40, 30}, iota_ids(70));
  BitSet set = BitSet::full(30);
  for (uint32_t d : {0u, 5u, 29u}) set.remove(d);
  const AliveBitSet alive = AliveBitSet::from_bitset(set);
  Segment& second = sources.segments[1];
  // The meta is told that three documents are deleted, and the matching alive set is written as
  // the segment's deletes file.
  second = segment_of(*index, second.meta.with_delete_meta(3, 9));
  auto out = second.open_write(SegmentComponent::Delete);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all(alive.serialize()));
  ASSERT_TRUE(out->terminate());
  // These sets only describe the expected live documents. The merge below is given no custom sets,
  // so it has to read the deletes file itself.
  sources.alive = {std::nullopt, alive};

  MergeOutcome merged = merge(*index, sources.segments);
  ASSERT_TRUE(merged.max_doc) << merged.max_doc.error().display();
  // 70 documents less the 3 deleted ones (0, 5 and 29 of the second segment) leaves 67.
  EXPECT_EQ(*merged.max_doc, 67u);
  BuiltSegment one_go = testing::build_segment(*one_go_index, stacked_live(sources));
  expect_same_segment(*merged.reader, *one_go.reader, *index->schema(), false);
}

TEST(SegmentMerger, SortedIndexStacksOrderedRangesAndShufflesOverlappingOnes) {
  for (SortOrder order : {SortOrder::Asc, SortOrder::Desc}) {
    for (bool overlapping : {false, true}) {
      SCOPED_TRACE(std::string(order == SortOrder::Asc ? "asc" : "desc") +
                   (overlapping ? " overlapping" : " ordered"));
      std::mt19937 rng(overlapping ? 21 : 22);
      IndexSettings settings;
      settings.sort_by_field = IndexSortByField{"id", order};
      TempDir dir, one_go_dir;
      auto index = make_index(dir, settings);
      auto one_go_index = make_index(one_go_dir, settings);
      ASSERT_TRUE(index && one_go_index);
      // Unique ids, so the merged order is fully determined. Without overlap the segments are
      // given against the sort order; the merger puts them in order by their smallest value.
      std::vector<uint64_t> ids = iota_ids(330);
      // Shuffled ids spread both segments over the whole range, so they overlap. In the ordered
      // Desc case the reversals give the first segment ids 210–329 and the second 0–209.
      if (overlapping) {
        std::shuffle(ids.begin(), ids.end(), rng);
      } else if (order == SortOrder::Desc) {
        std::reverse(ids.begin(), ids.end());
        std::reverse(ids.begin(), ids.begin() + 120);
        std::reverse(ids.begin() + 120, ids.end());
      }
      Sources sources = build_sources(*index, rng, {120, 210}, ids);
      // In the ascending case the segment with ids 120–329 is moved first, so the merger has to
      // reorder the readers by their smallest value.
      if (!overlapping && order == SortOrder::Asc) {
        std::swap(sources.segments[0], sources.segments[1]);
        std::swap(sources.docs[0], sources.docs[1]);
      }
      add_random_deletes(sources, rng);
      MergeOutcome merged = merge(*index, sources.segments, sources.alive);
      ASSERT_TRUE(merged.max_doc) << merged.max_doc.error().display();
      EXPECT_EQ(merged.mapping_type,
                overlapping ? MappingType::Shuffled : MappingType::StackedWithDeletes);
      BuiltSegment one_go = testing::build_segment(*one_go_index, stacked_live(sources));
      ASSERT_TRUE(one_go.reader);
      expect_same_segment(*merged.reader, *one_go.reader, *index->schema(), false);
      auto column = open_fast_field_column(merged.reader->fast_fields(), "id");
      ASSERT_TRUE(column);
      // The ids are unique, so neighbouring values must differ strictly, in the direction of the
      // sort.
      for (DocId d = 1; d < merged.reader->max_doc(); ++d) {
        const uint64_t prev = (*column)->value_at(d - 1), cur = (*column)->value_at(d);
        ASSERT_TRUE(order == SortOrder::Asc ? prev < cur : prev > cur) << d;
      }
    }
  }
}

TEST(SegmentMerger, SegmentsWithoutLiveDocumentsGiveAnEmptySegment) {
  std::mt19937 rng(30);
  TempDir dir;
  auto index = make_index(dir);
  ASSERT_TRUE(index);
  Sources sources = build_sources(*index, rng, {20, 10}, iota_ids(30));
  // The first is deleted as a whole by its meta and is never opened; the second by a custom set.
  sources.segments[0] = segment_of(*index, sources.segments[0].meta.with_delete_meta(20, 3));
  std::vector<std::optional<AliveBitSet>> alive = {
      std::nullopt, AliveBitSet::from_bitset(BitSet::with_max_value(10))};
  auto merger = open_segment_merger(index->schema(), index->settings(), sources.segments, alive);
  ASSERT_TRUE(merger) << merger.error().display();
  EXPECT_EQ(merger->readers().size(), 1u);
  MergeOutcome merged = merge(*index, sources.segments, alive);
  ASSERT_TRUE(merged.max_doc) << merged.max_doc.error().display();
  EXPECT_EQ(*merged.max_doc, 0u);
  ASSERT_TRUE(merged.reader);
  EXPECT_EQ(merged.reader->max_doc(), 0u);
  for (Field field : {kTextPos, kTextBasic, kId, kFacet, kJson}) {
    auto inverted = merged.reader->inverted_index(field);
    ASSERT_TRUE(inverted);
    EXPECT_EQ((*inverted)->terms().num_terms(), 0u);
    EXPECT_EQ((*inverted)->total_num_tokens(), 0u);
    // Indexed fields keep their (empty) sections; the stored-only field has none.
    EXPECT_TRUE(merged.reader->postings_composite().open_read(field));
  }
  EXPECT_FALSE(merged.reader->postings_composite().open_read(kStoredOnly));
  EXPECT_FALSE(merged.reader->termdict_composite().open_read(kStoredOnly));
  auto norms = merged.reader->get_fieldnorms_reader(kTextPos);
  ASSERT_TRUE(norms);
  EXPECT_EQ(norms->num_docs(), 0u);
}

TEST(SegmentMerger, TermsWithoutLiveDocumentsDisappearAndDocFreqsAdd) {
  TempDir dir;
  auto index = make_index(dir);
  ASSERT_TRUE(index);
  auto doc = [](uint64_t id, std::string text) {
    VantrelDocument d;
    d.add_text(kTextPos, std::move(text));
    d.add_field_value(kId, OwnedValue::u64(id));
    return d;
  };
  BuiltSegment a = testing::build_segment(*index, {doc(0, "shared gone"), doc(1, "shared kept")});
  BuiltSegment b = testing::build_segment(*index, {doc(2, "shared kept shared"), doc(3, "gone")});
  BitSet alive_a = BitSet::full(2), alive_b = BitSet::full(2);
  // The first document of `a` ("shared gone") and the second of `b` ("gone") are deleted. "gone"
  // is left with no live document, and "shared" has two live documents.
  alive_a.remove(0);
  alive_b.remove(1);
  MergeOutcome merged =
      merge(*index, {a.segment, b.segment},
            {AliveBitSet::from_bitset(alive_a), AliveBitSet::from_bitset(alive_b)});
  ASSERT_TRUE(merged.max_doc);
  auto inverted = merged.reader->inverted_index(kTextPos);
  ASSERT_TRUE(inverted);
  auto info = [&](std::string_view key) { return *(*inverted)->terms().get(key); };
  EXPECT_FALSE(info("gone"));
  ASSERT_TRUE(info("shared"));
  EXPECT_EQ(info("shared")->doc_freq, 2u);
  auto postings = (*inverted)->read_postings_from_terminfo(*info("shared"),
                                                           RecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(postings);
  std::vector<uint32_t> positions;
  // New document 0 is "shared kept", with "shared" at position 0. New document 1 is "shared kept
  // shared", with positions 0 and 2 and frequency 2.
  EXPECT_EQ(postings->doc(), 0u);
  postings->positions(positions);
  EXPECT_EQ(positions, std::vector<uint32_t>{0});
  EXPECT_EQ(postings->advance(), 1u);
  EXPECT_EQ(postings->term_freq(), 2u);
  postings->positions(positions);
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 2}));
  // Live token counts from the norms: "shared kept" (2) and "shared kept shared" (3).
  EXPECT_EQ((*inverted)->total_num_tokens(), 5u);
}

TEST(SegmentMerger, TokenCountOfSegmentsWithDeletesUsesLiveFieldNorms) {
  TempDir dir;
  auto index = make_index(dir);
  ASSERT_TRUE(index);
  // Field norm ids 3 and 41 stand for 3 and 42 tokens.
  auto doc = [](size_t tokens) {
    VantrelDocument d;
    std::string text;
    for (size_t i = 0; i < tokens; ++i) text += "t ";
    d.add_text(kTextPos, text);
    return d;
  };
  BuiltSegment built = testing::build_segment(*index, {doc(3), doc(7), doc(42)});
  BitSet alive = BitSet::full(3);
  // The seven-token document is deleted, so the live documents hold 3 + 42 = 45 tokens.
  alive.remove(1);
  const std::vector<Segment> segments = {built.segment};
  auto merger = open_segment_merger(index->schema(), index->settings(), segments,
                                    {AliveBitSet::from_bitset(alive)});
  ASSERT_TRUE(merger);
  // The total is taken from the readers' live field norms alone; nothing is written.
  auto total = merged_total_num_tokens(merger->readers(), kTextPos);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 45u);
}

TEST(SegmentMerger, DocumentLimitIsCheckedBeforeWriting) {
  std::mt19937 rng(40);
  TempDir dir;
  auto index = make_index(dir);
  ASSERT_TRUE(index);
  Sources sources = build_sources(*index, rng, {2, 2}, iota_ids(4));
  // Metas that claim more documents than the files hold: only the counts matter here.
  auto claim = [&](uint32_t a, uint32_t b) {
    return std::vector<Segment>{segment_of(*index, sources.segments[0].meta.with_max_doc(a)),
                                segment_of(*index, sources.segments[1].meta.with_max_doc(b))};
  };
  auto at_limit =
      open_segment_merger(index->schema(), index->settings(), claim(1u << 30, (1u << 30) - 1));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->max_doc(), 2147483647u);
  auto over = open_segment_merger(index->schema(), index->settings(), claim(1u << 30, 1u << 30));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), VantrelError::Kind::InvalidArgument);
  // The expected text keeps the message's "docs,which" as written, without a space.
  EXPECT_NE(over.error().display().find("The segment resulting from this merge would have "
                                        "2147483648 docs,which exceeds the limit 2147483648."),
            std::string::npos)
      << over.error().display();
}

// Damaged source segments end the merge with an error, never a crash or a read out of range.
TEST(SegmentMerger, DamagedSourcesGiveErrors) {
  std::mt19937 rng(50);
  TempDir dir;
  auto index = make_index(dir);
  ASSERT_TRUE(index);
  Sources sources = build_sources(*index, rng, {150, 150}, iota_ids(300));

  // A meta that claims fewer documents than the postings hold: doc ids past max_doc.
  {
    std::vector<Segment> segments = sources.segments;
    // The meta claims 100 documents while the files hold 150, so the postings name doc ids past
    // max_doc.
    segments[1] = segment_of(*index, segments[1].meta.with_max_doc(100));
    MergeOutcome merged = merge(*index, segments);
    ASSERT_FALSE(merged.max_doc);
  }
  // An alive set longer than its segment whose extra bits make up for a deleted document: the
  // live count disagrees with the documents the mapping can place.
  {
    BitSet set = BitSet::full(170);
    set.remove(3);
    std::vector<std::optional<AliveBitSet>> alive = {std::nullopt, AliveBitSet::from_bitset(set)};
    MergeOutcome merged = merge(*index, sources.segments, alive);
    ASSERT_FALSE(merged.max_doc);
    // DataCorrupted is what `merge_segments` returns when the mapping's document count differs
    // from the readers' live counts.
    EXPECT_EQ(merged.max_doc.error().kind(), VantrelError::Kind::DataCorrupted);
  }
  // Every component of the second segment cut short or with a byte changed.
  for (SegmentComponent component :
       {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::Terms,
        SegmentComponent::Store, SegmentComponent::FieldNorms, SegmentComponent::FastFields}) {
    const std::string name = sources.segments[1].relative_path(component);
    const std::string original = dir.read(name);
    ASSERT_FALSE(original.empty());
    for (size_t step = 0; step < 6; ++step) {
      std::string damaged = original;
      // Steps 0 to 5 hit 1/12, 3/12, …, 11/12 of the file. Even steps cut the file there and odd
      // steps flip bits of that byte; for 1200 bytes, step 0 cuts to 100 and step 1 changes byte
      // 300.
      const size_t at = (original.size() * (2 * step + 1)) / 12;
      if (step % 2 == 0) {
        damaged.resize(at);
      } else {
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
      }
      dir.write(name, damaged);
      MergeOutcome merged = merge(*index, sources.segments);
      // Damage that goes unnoticed may still merge, but the result must then open as a segment.
      if (merged.max_doc) {
        EXPECT_TRUE(merged.reader);
      }
    }
    // The original bytes are restored before the next component is damaged, and the final healthy
    // merge shows that every component was restored.
    dir.write(name, original);
  }
  MergeOutcome healthy = merge(*index, sources.segments);
  EXPECT_TRUE(healthy.max_doc) << healthy.max_doc.error().display();
}

}  // namespace
}  // namespace vantrel
