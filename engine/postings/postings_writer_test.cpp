/*
 * Checks the postings writers by recording terms into an `IndexingContext`, serialising them the
 * way finalization does, and reading them back through a field reader. Most tests gather the
 * context's keys with `term_index.for_each`, sort them by bytes, strip the 5-byte header and pass
 * them to `serialize_postings`. `list_bytes` instead inspects a recorder's raw arena list. The
 * tests cover the VInt layouts of the three recorders, token positions across values and the token
 * length limit, and JSON path and type handling. They also cover document renumbering, the
 * recorder chosen per field type, and a 700-document run through real composite files compared
 * against an in-memory model.
 */
#include "engine/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/directory/managed_directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/postings/postings_test_support.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

using testing::FieldBytes;
using testing::key;
using testing::open_field;
using testing::write_field;
using Bytes = std::vector<uint8_t>;

// Tokens given as (text, position) pairs.
class ListTokenStream final : public TokenStream {
 public:
  explicit ListTokenStream(std::vector<std::pair<std::string, size_t>> tokens)
      : tokens_(std::move(tokens)) {}
  // Yields the tokens in list order, setting only text and position; other `Token` fields keep
  // what the member `token_` holds.
  bool advance() override {
    if (next_ == tokens_.size()) return false;
    token_.text = tokens_[next_].first;
    token_.position = tokens_[next_].second;
    ++next_;
    return true;
  }
  const Token& current_token() const override { return token_; }
  Token& current_token_mut() override { return token_; }

 private:
  std::vector<std::pair<std::string, size_t>> tokens_;
  size_t next_ = 0;
  Token token_;
};

template <class R>
Bytes list_bytes(const IndexingContext& ctx, std::span<const uint8_t> term) {
  // Dereferences the lookup, so the term must already have been recorded.
  const R recorder = *ctx.term_index.get<R>(term);
  Bytes out;
  // Raw list bytes: a VInt ends at the byte whose top bit 0x80 is set, so 0x83 is the value 3.
  recorder.stack.read_block_list(ctx.arena, out);
  return out;
}

using KeyAddr = std::pair<Bytes, uint32_t>;

// Out of line: inlined into std::sort, g++ 12 misjudges the byte comparison's bounds.
[[gnu::noinline]] bool key_less(const KeyAddr& a, const KeyAddr& b) { return a.first < b.first; }

// Serialises every term of `field` in the context through a fresh field serializer, the way
// finalization does (terms sorted by their bytes).
FieldBytes serialize_field(PostingsWriter& writer, const IndexingContext& ctx, Field field,
                           RecordOption option, std::span<const DocId> old_to_new = {}) {
  std::vector<KeyAddr> keys;
  ctx.term_index.for_each([&](std::span<const uint8_t> k, uint32_t addr) {
    // The term table holds every field's terms; only keys whose header names `field` are kept.
    if (Term::wrap(Bytes(k.begin(), k.end())).field() == field) {
      keys.emplace_back(Bytes(k.begin(), k.end()), addr);
    }
  });
  std::sort(keys.begin(), keys.end(), key_less);
  std::vector<TermToSerialize> terms;
  for (const auto& [k, addr] : keys) {
    // The value bytes view into `keys`, which outlives `write_field`; path id 0, as for non-JSON
    // fields.
    terms.push_back({std::span<const uint8_t>(k).subspan(Term::kHeaderLen), 0, addr});
  }
  return write_field(option, [&](FieldPostingsSerializer& s) {
    ASSERT_TRUE(writer.serialize_postings(terms, {}, old_to_new, ctx, s));
  });
}

struct Posting {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

std::vector<Posting> read_all(const InvertedIndexReader& reader, std::span<const uint8_t> k,
                              RecordOption option) {
  // The term must be in the dictionary: the lookup succeeds and yields a term info.
  auto info = reader.get_term_info(k);
  EXPECT_TRUE(info && *info);
  auto postings = reader.read_postings_from_terminfo(**info, option);
  EXPECT_TRUE(postings);
  std::vector<Posting> out;
  // Positions are read for every document; the expectations show them empty where the recorder
  // stored none.
  for (; postings->doc() != DOCSET_END; postings->advance()) {
    Posting p{postings->doc(), postings->term_freq(), {}};
    postings->positions(p.positions);
    out.push_back(p);
  }
  EXPECT_FALSE(postings->error());
  return out;
}

TEST(Recorders, ListBytes) {
  // Three recorder types share one context; fields 0, 1 and 2 keep their terms apart.
  IndexingContext ctx(16);
  const Term t = Term::from_field_text(0, "a");
  RecorderPostingsWriter<FreqAndPositionRecorder> positions;
  positions.record_term(0, 0, t.serialized_term(), ctx);
  positions.record_term(0, 3, t.serialized_term(), ctx);
  // Doc 0 as 0x80, then each position stored plus one: 0 as 0x81, 3 as 0x84; the repeat in doc 0
  // adds no doc entry.
  EXPECT_EQ(list_bytes<FreqAndPositionRecorder>(ctx, t.serialized_term()),
            (Bytes{0x80, 0x81, 0x84}));

  const Term f = Term::from_field_text(1, "b");
  RecorderPostingsWriter<FreqRecorder> freqs;
  for (DocId d : {5, 5, 9}) freqs.record_term(d, 0, f.serialized_term(), ctx);
  // Doc 5 (0x85); the second 5 only raises the pending frequency; doc 9 writes that frequency 2
  // (0x82), then the delta 9-5=4 (0x84).
  EXPECT_EQ(list_bytes<FreqRecorder>(ctx, f.serialized_term()), (Bytes{0x85, 0x82, 0x84}));
  // The last document's frequency is not in the list yet; it waits in `current_tf` until
  // serialisation.
  EXPECT_EQ(ctx.term_index.get<FreqRecorder>(f.serialized_term())->current_tf, 1u);

  const Term b = Term::from_field_text(2, "c");
  RecorderPostingsWriter<BasicRecorder> basic;
  for (DocId d : {3, 3, 10}) basic.record_term(d, 0, b.serialized_term(), ctx);
  // Doc 3 (0x83); the repeated 3 writes nothing; then the delta 10-3=7 (0x87).
  EXPECT_EQ(list_bytes<BasicRecorder>(ctx, b.serialized_term()), (Bytes{0x83, 0x87}));
  // All three calls are counted, though the list holds only two documents.
  EXPECT_EQ(basic.total_token_count(), 3u);

  // Read back through the serializer and the readers.
  auto pos_reader =
      open_field(serialize_field(positions, ctx, 0, RecordOption::WithFreqsAndPositions),
                 RecordOption::WithFreqsAndPositions);
  // Stored values 1 and 4 decode to positions 0 and 3, frequency 2.
  EXPECT_EQ(read_all(*pos_reader, key("a"), RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{0, 2, {0, 3}}}));
  auto freq_reader =
      open_field(serialize_field(freqs, ctx, 1, RecordOption::WithFreqs), RecordOption::WithFreqs);
  // Doc 9's frequency 1 comes from `current_tf`, not from the list.
  EXPECT_EQ(read_all(*freq_reader, key("b"), RecordOption::WithFreqs),
            (std::vector<Posting>{{5, 2, {}}, {9, 1, {}}}));
}

TEST(PostingsWriter, TokenStreamsPositionsAndLongTokens) {
  IndexingContext ctx(16);
  RecorderPostingsWriter<FreqAndPositionRecorder> writer;
  Term buffer = Term::from_field_text(0, "");
  FieldPosition field_position;
  // `longest` is exactly at the limit and kept; `too_long` is one byte over and dropped.
  const std::string longest(kMaxTokenLen, 'x');
  const std::string too_long(kMaxTokenLen + 1, 'y');
  ListTokenStream first({{"a", 0}, {longest, 1}, {too_long, 2}, {"a", 3}});
  writer.index_token_stream(4, first, buffer, ctx, field_position);
  // The dropped token is not counted.
  EXPECT_EQ(field_position.num_tokens, 3u);
  // The last kept token at 3 ends at 4; one position of gap gives 5.
  EXPECT_EQ(field_position.end_position, 5u);
  // The second value of the field starts one past the first one's end.
  ListTokenStream second({{"a", 0}});
  // Same document, so this "a" lands at 5 + 0 = 5.
  writer.index_token_stream(4, second, buffer, ctx, field_position);
  EXPECT_EQ(field_position.num_tokens, 4u);
  EXPECT_EQ(writer.total_token_count(), 4u);
  // The buffer comes back holding only its header.
  EXPECT_EQ(buffer.serialized_term().size(), Term::kHeaderLen);

  auto reader = open_field(serialize_field(writer, ctx, 0, RecordOption::WithFreqsAndPositions),
                           RecordOption::WithFreqsAndPositions);
  // "a" and `longest`; the dropped token left no term.
  EXPECT_EQ(reader->terms().num_terms(), 2u);
  // Doc 4 holds "a" three times: 0 and 3 from the first value, 5 from the second.
  EXPECT_EQ(read_all(*reader, key("a"), RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{4, 3, {0, 3, 5}}}));
  EXPECT_EQ(read_all(*reader, key(longest), RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{4, 1, {1}}}));
}

TEST(JsonPostingsWriter, PathsAndNonTextValues) {
  IndexingContext ctx(16);
  JsonPostingsWriter<FreqAndPositionRecorder> writer;
  // Paths seen in the order b, a; a key with a zero byte is written with '0'.
  const uint32_t b = ctx.path_to_unordered_id.get_or_allocate_unordered_id("b");
  const uint32_t a = ctx.path_to_unordered_id.get_or_allocate_unordered_id("a");
  // A raw zero byte and '0' map to the same path id.
  EXPECT_EQ(ctx.path_to_unordered_id.get_or_allocate_unordered_id(std::string_view("x\0", 2)),
            ctx.path_to_unordered_id.get_or_allocate_unordered_id("x0"));
  // Builds a JSON key head: the 5-byte header for field 0, then the unordered path id as 4
  // big-endian bytes.
  auto json_term = [](uint32_t path_id) {
    Term t = Term::with_type_and_field(TermType::Json, 0);
    const uint8_t id[4] = {static_cast<uint8_t>(path_id >> 24), static_cast<uint8_t>(path_id >> 16),
                           static_cast<uint8_t>(path_id >> 8), static_cast<uint8_t>(path_id)};
    t.append_bytes(id);
    return t;
  };
  Term text = json_term(b);
  FieldPosition position;
  ListTokenStream tokens({{"w", 0}, {"w", 1}});
  Term text_buffer = text;
  // Appends type code 's', so each token's term is path id, 's', text; `index_tokens` keeps these
  // five bytes fixed.
  text_buffer.append_bytes(std::vector<uint8_t>{'s'});
  writer.index_token_stream(2, tokens, text_buffer, ctx, position);
  Term number = json_term(a);
  // Type code 'u', then 42 as 8 big-endian bytes, the form `a_key` rebuilds below.
  number.append_type_and_fast_value(TermType::U64, 42);
  writer.record_term(2, 0, number.serialized_term(), ctx);
  // Two text tokens plus one number.
  EXPECT_EQ(writer.total_token_count(), 3u);

  // Finalization's view: ordered path ids and bytes after the 9-byte key head.
  const std::vector<std::string> paths = ctx.path_to_unordered_id.ordered_id_to_path();
  const std::vector<uint32_t> ordered = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  // "a" ranks before "b" though "b" was seen first, and "x\0" is listed as "x0".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "x0"}));
  std::vector<std::pair<std::pair<uint32_t, Bytes>, uint32_t>> keys;
  ctx.term_index.for_each([&](std::span<const uint8_t> k, uint32_t addr) {
    // Bytes 5 to 8 hold the unordered path id, mapped here to its rank; type code and value
    // follow.
    const uint32_t id = static_cast<uint32_t>(k[5]) << 24 | k[6] << 16 | k[7] << 8 | k[8];
    keys.push_back({{ordered[id], Bytes(k.begin() + 9, k.end())}, addr});
  });
  // Sorting by (rank, value bytes) gives the dictionary order, since ranks follow the written path
  // texts.
  std::sort(keys.begin(), keys.end());
  std::vector<TermToSerialize> terms;
  for (const auto& [k, addr] : keys) terms.push_back({k.second, k.first, addr});
  const FieldBytes bytes =
      write_field(RecordOption::WithFreqsAndPositions, [&](FieldPostingsSerializer& s) {
        ASSERT_TRUE(writer.serialize_postings(terms, paths, {}, ctx, s));
      });
  auto reader = open_field(bytes, RecordOption::WithFreqsAndPositions);
  // Expected dictionary key: path text, 0, type code, value.
  Bytes a_key = {'a', 0, 'u'};
  for (int i = 7; i >= 0; --i) a_key.push_back(static_cast<uint8_t>(uint64_t{42} >> (8 * i)));
  // The number has no frequencies nor positions even though the field records them.
  EXPECT_EQ(read_all(*reader, a_key, RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{2, 1, {}}}));
  // The text leaf used the field's positions recorder: frequency 2, positions 0 and 1.
  EXPECT_EQ(read_all(*reader, Bytes{'b', 0, 's', 'w'}, RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{2, 2, {0, 1}}}));
}

// Paths are ranked as they are written: "a\0" is written "a0", which sorts after "a/" although
// the raw byte 0 sorts first. Ranking the raw path would hand the dictionary keys out of order.
TEST(PathToUnorderedId, ZeroByteIsReplacedBeforeRanking) {
  PathToUnorderedId paths;
  // Ids follow first sight: "a\0" gets 0, "a/" gets 1.
  EXPECT_EQ(paths.get_or_allocate_unordered_id(std::string_view("a\0", 2)), 0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a/"), 1u);
  // "a0" is the same written path as "a\0".
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a0"), 0u);
  EXPECT_EQ(paths.ordered_id_to_path(), (std::vector<std::string>{"a/", "a0"}));
  // Id 1 ("a/") ranks first and id 0 ("a0") second, since '/' sorts before '0'.
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<uint32_t>{1, 0}));
}

TEST(PostingsWriter, DocIdMappingSortsDocuments) {
  IndexingContext ctx(16);
  RecorderPostingsWriter<FreqAndPositionRecorder> writer;
  const Term t = Term::from_field_text(0, "t");
  writer.record_term(0, 1, t.serialized_term(), ctx);
  writer.record_term(1, 2, t.serialized_term(), ctx);
  writer.record_term(1, 4, t.serialized_term(), ctx);
  writer.record_term(2, 3, t.serialized_term(), ctx);
  // Old doc 0 becomes 2, 1 becomes 0, 2 becomes 1.
  const std::vector<DocId> old_to_new = {2, 0, 1};
  auto reader =
      open_field(serialize_field(writer, ctx, 0, RecordOption::WithFreqsAndPositions, old_to_new),
                 RecordOption::WithFreqsAndPositions);
  // Sorted by new id, each posting keeping its own positions: old doc 1 with positions 2 and 4 now
  // comes first.
  EXPECT_EQ(read_all(*reader, key("t"), RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{0, 2, {2, 4}}, {1, 1, {3}}, {2, 1, {1}}}));
}

TEST(PerFieldPostingsWriter, ChoosesRecorderByFieldType) {
  IndexingContext ctx(16);
  const SchemaPtr schema = testing::app_schema();
  PerFieldPostingsWriter writers(*schema);
  // As the lists below show, field 5 records frequencies and positions and field 1 documents only.
  const Field body = 5, path = 1;
  const Term t = Term::from_field_text(body, "x");
  writers.get_for_field(body).record_term(3, 0, t.serialized_term(), ctx);
  writers.get_for_field(body).record_term(3, 7, t.serialized_term(), ctx);
  // Doc 3, position 0 stored as 1 (0x81), position 7 as 8 (0x88).
  EXPECT_EQ(list_bytes<FreqAndPositionRecorder>(ctx, t.serialized_term()),
            (Bytes{0x83, 0x81, 0x88}));
  const Term p = Term::from_field_text(path, "x");
  writers.get_for_field(path).record_term(3, 0, p.serialized_term(), ctx);
  // Only the document id is stored.
  EXPECT_EQ(list_bytes<BasicRecorder>(ctx, p.serialized_term()), (Bytes{0x83}));
}

// Many documents through the writers, the serializer into real composite files and the
// segment-level opening path.
TEST(PostingsEndToEnd, RealFilesMatchModel) {
  testing::TempDir tmp;
  auto directory = ManagedDirectory::wrap(MmapDirectory::open(tmp.path())->clone_box());
  ASSERT_TRUE(directory);
  const SchemaPtr schema = testing::app_schema();
  const Field body = 5, name = 0, path = 1;
  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers(*schema);
  std::map<std::string, std::vector<Posting>> model;
  // Fixed seed, so the run repeats exactly.
  std::mt19937 rng(1);
  const DocId max_doc = 700;
  for (DocId doc = 0; doc < max_doc; ++doc) {
    // A fresh position per document, so each token's position equals its index `i`.
    FieldPosition position;
    std::vector<std::pair<std::string, size_t>> tokens;
    // 1 to 40 tokens per document.
    const size_t n = 1 + rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      char word_text[16];
      // Odd slots draw from 3 words, even ones from 300, mixing very frequent terms with rare
      // ones.
      std::snprintf(word_text, sizeof word_text, "w%u",
                    static_cast<unsigned>(rng() % (i % 2 ? 3 : 300)));
      const std::string word(word_text);
      tokens.push_back({word, i});
      auto& list = model[word];
      // A word's first occurrence in this document opens a new model posting.
      if (list.empty() || list.back().doc != doc) list.push_back({doc, 0, {}});
      list.back().tf += 1;
      list.back().positions.push_back(static_cast<uint32_t>(i));
    }
    ListTokenStream stream(tokens);
    Term buffer = Term::from_field_text(body, "");
    writers.get_for_field(body).index_token_stream(doc, stream, buffer, ctx, position);
  }
  {
    auto open = [&](const char* file) {
      return CompositeFileWriter(std::move(*directory->open_writer(file)));
    };
    PostingsSerializer serializer(open("s.term"), open("s.idx"), open("s.pos"), schema);
    // Gathered before the path term below is recorded, so every key here belongs to the body
    // field.
    std::vector<KeyAddr> keys;
    ctx.term_index.for_each([&](std::span<const uint8_t> k, uint32_t addr) {
      keys.emplace_back(Bytes(k.begin(), k.end()), addr);
    });
    std::sort(keys.begin(), keys.end(), key_less);
    std::vector<TermToSerialize> terms;
    for (const auto& [k, addr] : keys) {
      terms.push_back({std::span<const uint8_t>(k).subspan(Term::kHeaderLen), 0, addr});
    }
    // A raw field first (lower field number): Basic postings, an empty positions section.
    {
      const Term p = Term::from_field_text(path, "p");
      // Recorded after the body keys were gathered, so it is not among `terms`.
      writers.get_for_field(path).record_term(3, 0, p.serialized_term(), ctx);
      const uint32_t addr = *ctx.term_index.value_addr(p.serialized_term());
      const TermToSerialize term{p.serialized_value_bytes(), 0, addr};
      // Token count 1 and no field norms.
      auto field = serializer.new_field(path, 1, std::nullopt);
      ASSERT_TRUE(field);
      ASSERT_TRUE(writers.get_for_field(path).serialize_postings({&term, 1}, {}, {}, ctx, *field));
      ASSERT_TRUE(field->close());
    }
    PostingsWriter& writer = writers.get_for_field(body);
    // The body's total token count and a constant norm for all `max_doc` documents.
    auto field = serializer.new_field(body, writer.total_token_count(),
                                      FieldNormReader::constant(max_doc, 20));
    ASSERT_TRUE(field);
    ASSERT_TRUE(writer.serialize_postings(terms, {}, {}, ctx, *field));
    ASSERT_TRUE(field->close());
    ASSERT_TRUE(serializer.close());
  }
  auto composite = [&](const char* file) {
    return *composite_file_open(*directory->open_slice(file));
  };
  const CompositeFile terms = composite("s.term"), idx = composite("s.idx"),
                      pos = composite("s.pos");
  auto reader = open_inverted_index_for_field(*schema, body, terms, idx, pos, max_doc);
  ASSERT_TRUE(reader);
  // One dictionary term per distinct model word.
  EXPECT_EQ((*reader)->terms().num_terms(), model.size());
  uint64_t tokens = 0;
  for (const auto& [word, postings] : model) {
    SCOPED_TRACE(word);
    EXPECT_EQ(read_all(**reader, key(word), RecordOption::WithFreqsAndPositions), postings);
    for (const Posting& p : postings) tokens += p.tf;
  }
  // The reader's token total equals the sum of all frequencies, so the writer's count was carried
  // through.
  EXPECT_EQ((*reader)->total_num_tokens(), tokens);

  auto raw = open_inverted_index_for_field(*schema, path, terms, idx, pos, max_doc);
  ASSERT_TRUE(raw);
  // The documents-only field wrote nothing to the positions file.
  EXPECT_EQ(pos.open_read(path)->len(), 0u);
  EXPECT_EQ(read_all(**raw, key("p"), RecordOption::WithFreqsAndPositions),
            (std::vector<Posting>{{3, 1, {}}}));
  // Its term points at an empty positions range.
  EXPECT_EQ((*(*raw)->get_term_info(key("p")))->positions_range, (TermInfo::Range{0, 0}));

  // A field without postings section: an empty reader with its record option; a field that is
  // indexed but lost its dictionary section is reported.
  auto empty = open_inverted_index_for_field(*schema, name, terms, idx, pos, max_doc);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->terms().num_terms(), 0u);
  EXPECT_EQ((*empty)->record_option(), RecordOption::WithFreqsAndPositions);
  // An empty composite file stands in for the dictionary file.
  auto lost = open_inverted_index_for_field(*schema, body, CompositeFile(), idx, pos, max_doc);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(),
            "Data corrupted: 'Data corruption: Failed to open field \"body\"'s term dictionary in "
            "the composite file. Has the schema been modified?.'");
}

}  // namespace
}  // namespace vantrel
