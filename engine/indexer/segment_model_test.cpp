// Model round trip: seeded random documents go through the segment writer into a real folder and
// come back through the segment reader. An independent model of what the inverted index must hold
// (terms, documents, term frequencies, positions, token counts, field norms, stored documents) is
// compared with what the readers return, by advance and by seek, and the block-max pairs of every
// full block are recomputed by brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/endian.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/indexer/segment_test_support.h"
#include "engine/postings/block_max.h"
#include "engine/schema/stored_document.h"
#include "engine/schema/test_schemas.h"
#include "engine/store/store_reader.h"
#include "engine/tokenizer/facet_tokenizer.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace vantrel {
namespace {

using testing::BuiltSegment;
using testing::TempDir;

// Tokens longer than this many bytes are dropped by index_tokens, so 65,530 bytes are indexed and
// 65,531 are not, which app_documents exercises with docs 3 and 4.
constexpr size_t kMaxTokenBytes = 65530;

// ---------------------------------------------------------------------------------------------
// The model.

struct Occurrence {
  // One document's entry for one term. Each record call adds one position and bumps term_freq, so
  // term_freq always equals positions.size().
  uint32_t doc = 0;
  std::vector<uint32_t> positions;
  uint32_t term_freq = 0;
};

// Expected index contents, filled by ModelBuilder. Occurrence lists are appended in increasing doc
// order because documents get increasing ids; remap re-sorts them after renumbering. norms holds
// one entry per document for every field with fieldnorms, indexed by doc id.
struct Model {
  // (field, dictionary key) → occurrences in document order.
  std::map<std::pair<Field, std::string>, std::vector<Occurrence>> postings;
  // Terms recorded without frequencies inside fields that record them (JSON non-text leaves).
  std::map<std::pair<Field, std::string>, bool> basic_only;
  std::map<Field, uint64_t> token_counts;
  std::map<Field, std::vector<uint32_t>> norms;  // token count per document
  std::vector<VantrelDocument> stored;
};

// Builds a Model from documents. add must be called in the same order the documents go to the
// segment builder, because document ids come from next_doc_ starting at 0.
class ModelBuilder {
 public:
  explicit ModelBuilder(SchemaPtr schema) : schema_(std::move(schema)) {}

  void add(const VantrelDocument& doc) {
    const uint32_t d = next_doc_++;
    // std::map keeps fields in increasing order, and each field's values keep their order within
    // the document, which position numbering depends on.
    std::map<Field, std::vector<const OwnedValue*>> by_field;
    VantrelDocument stored;
    for (const FieldValue& fv : doc.entries()) {
      by_field[fv.field].push_back(&fv.value);
      if (schema_->get_field_entry(fv.field).is_stored()) {
        // A pre-tokenized string is expected back from the store as plain text only.
        if (const auto* pre = fv.value.as_pre_tok_str()) {
          stored.add_field_value(fv.field, OwnedValue::str(pre->text));
        } else {
          stored.add_field_value(fv.field, fv.value);
        }
      }
    }
    model_.stored.push_back(std::move(stored));
    // Every fieldnorm field gets a zero for this document up front, so a document without that
    // field keeps norm 0 and each vector stays aligned with doc ids.
    for (Field f : fieldnorm_fields_list()) model_.norms[f].push_back(0);

    for (const auto& [field, values] : by_field) {
      const FieldEntry& entry = schema_->get_field_entry(field);
      // Fields that are not indexed add no postings and leave their norm at the zero set above.
      if (!entry.is_indexed()) continue;
      switch (entry.field_type.kind()) {
        case FieldType::Kind::Str: {
          // end and count span all values of the field in this document, so a second value
          // continues positions after the first instead of restarting at 0.
          uint32_t end = 0, count = 0;
          for (const OwnedValue* v : values) {
            std::vector<Token> tokens;
            if (const auto* text = v->as_str()) {
              tokens = analyze(entry.field_type.text_options()->indexing->tokenizer, *text);
            } else if (const auto* pre = v->as_pre_tok_str()) {
              tokens = pre->tokens;
            } else {
              // Values that are neither plain nor pre-tokenized strings are skipped.
              continue;
            }
            index_tokens(field, "", tokens, d, end, count);
          }
          // The norm counts only indexed tokens; over-long tokens are not counted.
          if (entry.has_fieldnorms()) model_.norms[field][d] = count;
          break;
        }
        case FieldType::Kind::Facet:
          for (const OwnedValue* v : values) {
            Token token;
            // Each token of the encoded facet is recorded at position 0. Facets get no norm entry
            // here.
            FacetTokenStream stream(v->as_facet()->encoded_str(), token);
            while (stream.advance()) record(field, stream.current_token().text, d, 0);
          }
          break;
        case FieldType::Kind::JsonObject: {
          const auto& options = *entry.field_type.json_object_options();
          // Position state is kept per written JSON path, so text values reaching the same path
          // (array elements, colliding keys) continue one position sequence.
          std::map<std::string, std::pair<uint32_t, uint32_t>> positions;  // path → (end, count)
          for (const OwnedValue* v : values) {
            walk_json(field, options, *v, "", d, positions);
          }
          break;
        }
        default: {
          // Fixed-width values are recorded at position 0 and the norm is the number of values;
          // three u64 values give a norm of 3.
          for (const OwnedValue* v : values) record(field, fixed_key(*v), d, 0);
          if (entry.has_fieldnorms()) {
            model_.norms[field][d] = static_cast<uint32_t>(values.size());
          }
          break;
        }
      }
    }
  }

  const Model& model() const { return model_; }

 private:
  std::vector<Field> fieldnorm_fields_list() const {
    std::vector<Field> out;
    for (Field f = 0; f < schema_->num_fields(); ++f) {
      if (schema_->get_field_entry(f).has_fieldnorms()) out.push_back(f);
    }
    return out;
  }

  // Looks up the analyzer by name in the default tokenizer manager and collects every token it
  // emits.
  std::vector<Token> analyze(const std::string& analyzer_name, const std::string& text) {
    auto analyzer = tokenizers_.get(analyzer_name);
    std::vector<Token> out;
    auto stream = analyzer->token_stream(text);
    while (stream->advance()) out.push_back(stream->current_token());
    return out;
  }

  // Starts a new Occurrence only when doc differs from the last one, so callers must record
  // documents in non-decreasing order. Every call, including facet and JSON leaf calls, adds one
  // to the field's token count. A basic mark, once set for a key, is never cleared.
  void record(Field field, const std::string& key, uint32_t doc, uint32_t position,
              bool basic = false) {
    auto& occs = model_.postings[{field, key}];
    if (occs.empty() || occs.back().doc != doc) occs.push_back({doc, {}, 0});
    occs.back().positions.push_back(position);
    occs.back().term_freq++;
    model_.token_counts[field]++;
    if (basic) model_.basic_only[{field, key}] = true;
  }

  // A token's position is end_position plus its own position. end tracks the furthest start +
  // position_length, and end_position becomes end + 1, leaving a one-position gap between values.
  // Example: one single-word value gives start 0, end 1, and end_position 2, so the next value's
  // first word lands at 2.
  void index_tokens(Field field, const std::string& prefix, const std::vector<Token>& tokens,
                    uint32_t doc, uint32_t& end_position, uint32_t& num_tokens) {
    uint32_t end = end_position;
    for (const Token& t : tokens) {
      // A skipped token adds no posting and no count, and it does not extend end.
      if (t.text.size() > kMaxTokenBytes) continue;
      const uint32_t start = end_position + static_cast<uint32_t>(t.position);
      end = std::max(end, start + static_cast<uint32_t>(t.position_length));
      record(field, prefix + t.text, doc, start);
      ++num_tokens;
    }
    end_position = end + 1;
  }

  // Eight big-endian bytes, so for unsigned values byte order matches numeric order.
  static std::string be64(uint64_t v) {
    std::string s(8, '\0');
    write_be<uint64_t>(v, reinterpret_cast<uint8_t*>(s.data()));
    return s;
  }

  // Builds the dictionary bytes of a non-text value: i64 and f64 go through i64_to_u64 and
  // f64_to_u64 before encoding, and bytes and IP addresses are used raw.
  static std::string fixed_key(const OwnedValue& v) {
    switch (v.kind()) {
      case OwnedValue::Kind::U64:
        return be64(*v.as_u64());
      case OwnedValue::Kind::I64:
        return be64(i64_to_u64(*v.as_i64()));
      case OwnedValue::Kind::F64:
        return be64(f64_to_u64(*v.as_f64()));
      case OwnedValue::Kind::Bool:
        return be64(*v.as_bool() ? 1 : 0);
      case OwnedValue::Kind::Date:
        // Dates are truncated to whole seconds by integer division toward zero. For example,
        // 2,700,000,000 ns becomes 2,000,000,000 and -1,500,000,000 becomes -1,000,000,000.
        return be64(i64_to_u64(v.as_date()->nanos / 1'000'000'000 * 1'000'000'000));
      case OwnedValue::Kind::Bytes:
        return {v.as_bytes()->begin(), v.as_bytes()->end()};
      case OwnedValue::Kind::IpAddr:
        return {v.as_ip_addr()->begin(), v.as_ip_addr()->end()};
      default:
        // Any other kind fails the test.
        ADD_FAILURE() << "unexpected kind";
        return "";
    }
  }

  // Object keys are joined with '\x01'. With expand-dots on, a dot inside a key also becomes
  // '\x01', so "a.b" and a → b reach the same path. Array elements add no segment and share their
  // parent's path.
  void walk_json(Field field, const JsonObjectOptions& options, const OwnedValue& v,
                 const std::string& path, uint32_t doc,
                 std::map<std::string, std::pair<uint32_t, uint32_t>>& positions) {
    if (const auto* object = v.as_object()) {
      for (const auto& [key, member] : *object) {
        std::string segment = key;
        if (options.expand_dots_enabled) std::replace(segment.begin(), segment.end(), '.', '\x01');
        walk_json(field, options, member, path.empty() ? segment : path + '\x01' + segment, doc,
                  positions);
      }
      return;
    }
    if (const auto* array = v.as_array()) {
      for (const OwnedValue& e : *array) walk_json(field, options, e, path, doc, positions);
      return;
    }
    std::string written = path;
    // A zero byte in the path is written as '0', so "ze\0ro" and "ze0ro" produce one path. The key
    // is then path, '\0', a type letter and the value.
    std::replace(written.begin(), written.end(), '\0', '0');
    const std::string prefix = written + '\0';
    if (const auto* text = v.as_str()) {
      // The binding refers into the map entry, so index_tokens updates the per-path state in
      // place.
      auto& [end, count] = positions[written];
      index_tokens(field, prefix + 's', analyze(options.indexing->tokenizer, *text), doc, end,
                   count);
      return;
    }
    char type = 0;
    switch (v.kind()) {
      case OwnedValue::Kind::U64:
        type = 'u';
        break;
      case OwnedValue::Kind::I64:
        type = 'i';
        break;
      case OwnedValue::Kind::F64:
        type = 'f';
        break;
      case OwnedValue::Kind::Bool:
        type = 'o';
        break;
      case OwnedValue::Kind::Date:
        type = 'd';
        break;
      default:
        return;  // null and kinds JSON leaves do not index
    }
    // Non-text leaves are recorded at position 0 and marked basic, so their frequencies and
    // positions are not checked.
    record(field, prefix + type + fixed_key(v), doc, 0, /*basic=*/true);
  }

  SchemaPtr schema_;
  TokenizerManager tokenizers_ = default_tokenizer_manager();
  uint32_t next_doc_ = 0;
  Model model_;
};

// Renumbers the model's documents through a new-to-old order.
Model remap(const Model& m, const std::vector<uint32_t>& new_to_old) {
  // Inverts the permutation. new_to_old must hold each old id exactly once.
  std::vector<uint32_t> old_to_new(new_to_old.size());
  for (uint32_t n = 0; n < new_to_old.size(); ++n) old_to_new[new_to_old[n]] = n;
  Model out = m;
  for (auto& [key, occs] : out.postings) {
    for (auto& o : occs) o.doc = old_to_new[o.doc];
    // Renumbering breaks the ascending doc order that the readers' comparisons rely on, so each
    // list is re-sorted. A term has at most one occurrence per document, so the order is
    // unambiguous.
    std::sort(occs.begin(), occs.end(), [](auto& a, auto& b) { return a.doc < b.doc; });
  }
  for (auto& [field, norms] : out.norms) {
    // Reads from the untouched m, because out is being overwritten in place.
    for (uint32_t n = 0; n < new_to_old.size(); ++n) norms[n] = m.norms.at(field)[new_to_old[n]];
  }
  for (uint32_t n = 0; n < new_to_old.size(); ++n) out.stored[n] = m.stored[new_to_old[n]];
  return out;
}

// ---------------------------------------------------------------------------------------------
// Checking a segment against the model.

void expect_postings_match(const SegmentReader& reader, const Model& model, uint32_t seed) {
  const Schema& schema = *reader.schema();
  // A fixed seed makes the seek targets repeatable for each call.
  std::mt19937 rng(seed);
  std::map<Field, size_t> terms_per_field;
  for (const auto& [key, occs] : model.postings) {
    const auto& [field, term] = key;
    // Counted here so that later each field's number of terms can be compared with the model.
    ++terms_per_field[field];
    auto inverted = reader.inverted_index(field);
    ASSERT_TRUE(inverted) << inverted.error().display();
    const RecordOption option = (*inverted)->record_option();
    // Frequencies are skipped when the field records only documents, or when the term is a JSON
    // non-text leaf.
    const bool basic = option == RecordOption::Basic || model.basic_only.count(key);
    const bool with_positions = !basic && option == RecordOption::WithFreqsAndPositions;
    auto info = (*inverted)->get_term_info(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(term.data()), term.size()));
    ASSERT_TRUE(info);
    // The message gives the term's size, not its bytes, because keys may be binary.
    ASSERT_TRUE(info->has_value()) << "field " << field << " term of " << term.size() << " bytes";
    ASSERT_EQ((*info)->doc_freq, occs.size());

    // Always asks for frequencies and positions. Which of them the loop checks is decided by basic
    // and with_positions.
    auto postings =
        (*inverted)->read_postings_from_terminfo(**info, RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(postings);
    std::vector<uint32_t> positions;
    for (const Occurrence& o : occs) {
      ASSERT_EQ(postings->doc(), o.doc);
      if (!basic) {
        ASSERT_EQ(postings->term_freq(), o.term_freq);
      }
      if (with_positions) {
        postings->positions(positions);
        ASSERT_EQ(positions, o.positions) << "doc " << o.doc;
      }
      postings->advance();
    }
    EXPECT_EQ(postings->doc(), DOCSET_END);
    EXPECT_FALSE(postings->error());

    // Seeks to increasing random targets land on the model's lower bound.
    auto seeking =
        (*inverted)->read_postings_from_terminfo(**info, RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(seeking);
    // Eight seeks with targets rising by random steps of 0 to last / 4 + 2. For example, last =
    // 399 allows steps up to 101, so targets often pass the end.
    const uint32_t last = occs.back().doc;
    uint32_t target = 0;
    for (int i = 0; i < 8; ++i) {
      target += std::uniform_int_distribution<uint32_t>(0, last / 4 + 2)(rng);
      // A seek never moves backward, so the expected document is the lower bound of the larger of
      // the target and the current document.
      const DocId current = seeking->doc();
      const DocId got = seeking->seek(target);
      auto it = std::lower_bound(occs.begin(), occs.end(), std::max<uint32_t>(target, current),
                                 [](const Occurrence& o, uint32_t t) { return o.doc < t; });
      const DocId want = it == occs.end() ? DOCSET_END : it->doc;
      ASSERT_EQ(got, want) << "seek " << target;
      if (it != occs.end()) {
        if (!basic) {
          ASSERT_EQ(seeking->term_freq(), it->term_freq);
        }
        if (with_positions) {
          seeking->positions(positions);
          ASSERT_EQ(positions, it->positions);
        }
      }
    }
  }
  // No term beyond the model's, and each field's token count.
  for (Field f = 0; f < schema.num_fields(); ++f) {
    auto inverted = reader.inverted_index(f);
    ASSERT_TRUE(inverted);
    EXPECT_EQ((*inverted)->terms().num_terms(), terms_per_field[f]) << "field " << f;
    const uint64_t tokens = model.token_counts.count(f) ? model.token_counts.at(f) : 0;
    EXPECT_EQ((*inverted)->total_num_tokens(), tokens) << "field " << f;
  }
}

void expect_norms_and_store_match(const SegmentReader& reader, const Model& model) {
  // Only fields with fieldnorms appear in model.norms, so only those are read.
  for (const auto& [field, counts] : model.norms) {
    auto norms = reader.get_fieldnorms_reader(field);
    ASSERT_TRUE(norms) << norms.error().display();
    ASSERT_EQ(norms->num_docs(), counts.size());
    for (uint32_t d = 0; d < counts.size(); ++d) {
      // Norms are compared as ids, since fieldnorm_to_id maps token counts to stored ids.
      ASSERT_EQ(norms->fieldnorm_id(d), fieldnorm_to_id(counts[d])) << "field " << field;
    }
  }
  auto store = StoreReader::open(reader.store_file(), 0);
  ASSERT_TRUE(store);
  for (uint32_t d = 0; d < model.stored.size(); ++d) {
    auto bytes = store->read_stored_doc_bytes(d);
    ASSERT_TRUE(bytes);
    auto doc = deserialize_stored_document(bytes->span());
    ASSERT_TRUE(doc);
    // Compares the deserialized document with the model's stored copy, including the order of
    // values.
    ASSERT_EQ(*doc, model.stored[d]) << "document " << d;
  }
}

// Every full block's (fieldnorm id, tf) pair is the best document's by tf / (tf + cache[id]).
void expect_block_max_pairs(const SegmentReader& reader, const Model& model) {
  size_t blocks_checked = 0;
  for (const auto& [key, occs] : model.postings) {
    const auto& [field, term] = key;
    // Only terms with at least one full block are checked, and JSON non-text leaves are excluded.
    if (occs.size() < POSTINGS_BLOCK_LEN || model.basic_only.count(key)) continue;
    auto inverted = reader.inverted_index(field);
    ASSERT_TRUE(inverted);
    if ((*inverted)->record_option() == RecordOption::Basic) continue;
    auto norms = reader.get_fieldnorms_reader(field);
    if (!norms) continue;
    // The average field length is the field's total tokens divided by max_doc, and it is passed to
    // bm25_cache.
    const float average =
        static_cast<float>((*inverted)->total_num_tokens()) / static_cast<float>(reader.max_doc());
    const Bm25Cache cache = bm25_cache(average);
    auto info = (*inverted)->get_term_info(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(term.data()), term.size()));
    ASSERT_TRUE(info && *info);
    auto blocks = (*inverted)->read_block_postings_from_terminfo(**info, RecordOption::WithFreqs);
    ASSERT_TRUE(blocks);
    // Only full blocks are checked; the trailing partial block is never compared.
    for (size_t first = 0; first + POSTINGS_BLOCK_LEN <= occs.size(); first += POSTINGS_BLOCK_LEN) {
      ASSERT_FALSE(blocks->skip_reader().is_on_tail());
      float best = -1.0f;
      uint8_t best_id = 0;
      uint32_t best_tf = 0;
      for (size_t i = first; i < first + POSTINGS_BLOCK_LEN; ++i) {
        const uint8_t id = norms->fieldnorm_id(occs[i].doc);
        const float tf = static_cast<float>(occs[i].term_freq);
        const float factor = tf / (tf + cache[id]);
        // With >=, a tie goes to the later document in the block.
        if (factor >= best) {
          best = factor;
          best_id = id;
          best_tf = occs[i].term_freq;
        }
      }
      const SkipReader& skip = blocks->skip_reader();
      EXPECT_EQ(skip.block_max_fieldnorm_id(), best_id);
      // A block's best term frequency of 255 or more is reported as UINT32_MAX.
      EXPECT_EQ(skip.block_max_term_freq(), best_tf >= 255 ? UINT32_MAX : best_tf);
      EXPECT_EQ(skip.last_doc_in_block(), occs[first + POSTINGS_BLOCK_LEN - 1].doc);
      ++blocks_checked;
      // The loop assumes each advance moves the block reader to the next block, so block k lines
      // up with occurrences k·POSTINGS_BLOCK_LEN onward.
      blocks->advance();
    }
  }
  // Makes sure the data actually reached at least one full block, so the check is not vacuous.
  EXPECT_GT(blocks_checked, 0u);
}

// ---------------------------------------------------------------------------------------------
// Documents.

class WordSource {
 public:
  explicit WordSource(std::mt19937& rng) : rng_(rng) {
    // 7919 shares no factor with 1000, so i * 7919 % 1000 is distinct for each i below 1000, and
    // the 600 words are all different.
    for (int i = 0; i < 600; ++i) {
      vocabulary_.push_back(std::string(1, 'w').append(std::to_string(i * 7919 % 1000)));
    }
  }
  // Skewed towards the first words, so some terms fill many blocks.
  std::string word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // Cubing a value in [0, 1) skews the index toward the start. Any u below 0.5 gives u³·600 <
    // 75, so half of all draws fall among the first 75 words.
    return vocabulary_[static_cast<size_t>(u * u * u * vocabulary_.size())];
  }
  std::string text(size_t words) {
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      // Every 11th separator is ". ", so the text contains sentence breaks.
      if (i) out += (i % 11 == 0) ? ". " : " ";
      out += word();
    }
    return out;
  }

 private:
  std::mt19937& rng_;
  std::vector<std::string> vocabulary_;
};

std::vector<VantrelDocument> app_documents(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  WordSource words(rng);
  std::vector<VantrelDocument> docs;
  for (size_t i = 0; i < n; ++i) {
    VantrelDocument doc;
    // One to four words followed by ".pdf".
    doc.add_text(0, words.text(1 + rng() % 4) + ".pdf");
    doc.add_text(1, "/data/case" + std::to_string(rng() % 50) + "/file" + std::to_string(i));
    doc.add_text(2, "/data/root" + std::to_string(rng() % 3));
    doc.add_text(3, rng() % 5 == 0 ? "1" : "0");
    // The value contains a zero byte in the middle.
    doc.add_text(4, "/data/file" + std::to_string(i) + std::string(1, '\0') + "17 0 " +
                        std::to_string(rng() % 100000));
    // Zero to 399 words. One document in four gets a second value of the same field, which
    // continues its positions.
    doc.add_text(5, words.text(rng() % 400));
    if (rng() % 4 == 0) doc.add_text(5, words.text(rng() % 50));  // a second piece
    docs.push_back(std::move(doc));
  }
  // Raw tokens at the length limit: 65,530 bytes are indexed, 65,531 are not.
  docs[3].add_text(1, std::string(65530, 'k'));
  docs[4].add_text(1, std::string(65531, 'k'));
  return docs;
}

TEST(SegmentModelTest, ApplicationSchemaRoundTrip) {
  TempDir dir;
  auto index = create_index_in_dir(dir.path(), testing::app_schema());
  ASSERT_TRUE(index);
  // 700 documents, so frequent words exceed several 128-document blocks.
  const auto docs = app_documents(42, 700);
  ModelBuilder model(index->schema());
  for (const auto& d : docs) model.add(d);

  BuiltSegment built = testing::build_segment(*index, docs);
  ASSERT_TRUE(built.reader);
  const SegmentReader& reader = *built.reader;
  EXPECT_EQ(reader.max_doc(), docs.size());
  EXPECT_EQ(reader.num_docs(), docs.size());
  // No documents were deleted, so there is no alive bitset.
  EXPECT_FALSE(reader.alive_bitset());
  std::vector<Opstamp> want(docs.size());
  // Document i is expected to carry opstamp i + 1.
  for (size_t i = 0; i < want.size(); ++i) want[i] = i + 1;
  EXPECT_EQ(built.opstamps, want);

  // The documents cross 128-document and 256-term blocks and long position lists.
  size_t full_block_terms = 0, long_position_lists = 0;
  for (const auto& [key, occs] : model.model().postings) {
    // 256 or more documents means at least two full 128-document blocks.
    full_block_terms += occs.size() >= 256;
    size_t positions = 0;
    for (const auto& o : occs) positions += o.positions.size();
    long_position_lists += positions > 300;
  }
  EXPECT_GT(full_block_terms, 3u);
  EXPECT_GT(long_position_lists, 3u);
  EXPECT_GT(model.model().postings.size(), 1000u);
  // The 65,530-byte token is in the model and the 65,531-byte one is not; expect_postings_match
  // then confirms the index agrees through its term counts.
  EXPECT_TRUE(model.model().postings.count({1, std::string(65530, 'k')}));
  EXPECT_FALSE(model.model().postings.count({1, std::string(65531, 'k')}));

  expect_postings_match(reader, model.model(), 7);
  expect_norms_and_store_match(reader, model.model());
  expect_block_max_pairs(reader, model.model());
}

// Every field type, JSON included, with text fields of all three record options.
SchemaPtr all_types_schema(bool sort_field_fast = true) {
  SchemaBuilder b;
  TextOptions positions;
  // Each field's trailing comment gives its field number, which the document generators use
  // directly.
  positions.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  positions.stored = true;
  b.add_text_field("text_pos", positions);  // 0
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  b.add_text_field("text_freq", freqs);  // 1
  TextOptions basic;
  basic.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  basic.stored = true;
  b.add_text_field("text_basic", basic);  // 2
  // sort_field_fast is used only here, in field 3's options.
  NumericOptions num{true, true, sort_field_fast, true, false};
  b.add_field({"u", FieldType::u64(num)});                                                 // 3
  b.add_field({"i", FieldType::i64({true, false, false, true, false})});                   // 4
  b.add_field({"f", FieldType::f64({true, true, false, false, false})});                   // 5
  b.add_field({"b", FieldType::boolean({true, false, false, true, false})});               // 6
  b.add_field({"d", FieldType::date({true, true, false, true, DatePrecision::Seconds})});  // 7
  b.add_field({"facet", FieldType::facet({true})});                                        // 8
  b.add_field({"bytes", FieldType::bytes({true, true, false, true})});                     // 9
  b.add_field({"ip", FieldType::ip_addr({false, true, true, false})});                     // 10
  JsonObjectOptions json;
  json.stored = true;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "default"};
  json.expand_dots_enabled = true;
  b.add_field({"json", FieldType::json_object(json)});                               // 11
  b.add_field({"stored_only", FieldType::u64({false, false, false, true, false})});  // 12
  return std::move(b).build();
}

std::vector<VantrelDocument> all_types_documents(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  WordSource words(rng);
  std::vector<VantrelDocument> docs;
  for (size_t i = 0; i < n; ++i) {
    VantrelDocument doc;
    doc.add_text(0, words.text(rng() % 60));
    // One document in three adds a pre-tokenized value to field 0 after its text, so its tokens
    // continue positions after that text.
    if (rng() % 3 == 0) {
      PreTokenizedString pre;
      pre.text = "pre tokens";
      pre.tokens = {Token{0, 3, 0, "pre", 1}, Token{4, 10, 1, "tokens", 1}};
      doc.add_field_value(0, OwnedValue::pre_tok_str(pre));
    }
    doc.add_text(1, words.text(rng() % 30));
    doc.add_text(2, "tag" + std::to_string(rng() % 20));
    // One document in ten has no value in field 3, so some documents have no sort value.
    if (rng() % 10) doc.add_field_value(3, OwnedValue::u64(rng() % 40));
    doc.add_field_value(4, OwnedValue::i64(static_cast<int64_t>(rng() % 200) - 100));
    doc.add_field_value(5, OwnedValue::f64((static_cast<double>(rng() % 100) - 50) / 4));
    doc.add_field_value(6, OwnedValue::boolean(rng() % 2));
    doc.add_field_value(
        7, OwnedValue::date(DateTime{(static_cast<int64_t>(rng() % 4000) - 2000) * 1'000'000}));
    doc.add_field_value(
        8, OwnedValue::facet(Facet::from_segments(
               {"cat" + std::to_string(rng() % 3), "sub" + std::to_string(rng() % 4)})));
    doc.add_field_value(9, OwnedValue::bytes({uint8_t(rng() % 5), 0, uint8_t(rng() % 3)}));
    Ipv6Addr ip{};
    // Only the last byte varies, giving at most eight distinct addresses.
    ip[15] = static_cast<uint8_t>(rng() % 8);
    doc.add_field_value(10, OwnedValue::ip_addr(ip));
    OwnedValue::Object inner{{"b", OwnedValue::str(words.text(rng() % 5))},
                             {"n", OwnedValue::u64(rng() % 7)}};
    // "list" has two text values sharing one path, an i64 leaf recorded as basic, and a null that
    // is not indexed. "when" truncates to 2,000,000,000 ns.
    OwnedValue::Object object{
        {"a", OwnedValue::object(inner)},
        {"a.b", OwnedValue::str(words.text(2))},  // the same path as a → b under expand-dots
        {"list", OwnedValue::array({OwnedValue::str(words.text(3)), OwnedValue::i64(-5),
                                    OwnedValue::str(words.text(2)), OwnedValue::null()})},
        {std::string("ze\0ro", 5), OwnedValue::str(words.word())},
        {"ze0ro", OwnedValue::str(words.word())},  // written the same as the key above
        {"when", OwnedValue::date(DateTime{2'700'000'000})},
        {"flag", OwnedValue::boolean(true)},
        {"x", OwnedValue::f64(1.5)}};
    doc.add_field_value(11, OwnedValue::object(object));
    doc.add_field_value(12, OwnedValue::u64(i));
    // Two values of one field with another between them keep their stored order.
    if (i % 5 == 0) doc.add_field_value(2, OwnedValue::str("second" + std::to_string(i % 3)));
    docs.push_back(std::move(doc));
  }
  return docs;
}

TEST(SegmentModelTest, AllTypesWithJsonRoundTrip) {
  TempDir dir;
  IndexCreationRequest request;
  request.schema = all_types_schema();
  auto index = create_index_in_dir(dir.path(), std::move(request));
  ASSERT_TRUE(index) << index.error().display();
  const auto docs = all_types_documents(5, 400);
  ModelBuilder model(index->schema());
  for (const auto& d : docs) model.add(d);
  BuiltSegment built = testing::build_segment(*index, docs);
  ASSERT_TRUE(built.reader);
  expect_postings_match(*built.reader, model.model(), 3);
  expect_norms_and_store_match(*built.reader, model.model());
  expect_block_max_pairs(*built.reader, model.model());

  // The zero byte in a JSON key is written as '0': both keys share one path, so their words
  // share positions (0, then 2 after the gap) and the dictionary holds one path.
  std::string key = "ze0ro";
  key += '\0';
  key += 's';
  size_t shared_positions = 0;
  for (const auto& [k, occs] : model.model().postings) {
    if (k.first != 11 || k.second.rfind(key, 0) != 0) continue;
    // Each of the two single-word values takes one position, the first at 0 and the second at 2.
    // Whether the words differ or match, some occurrence ends at 2.
    for (const auto& o : occs) shared_positions += o.positions.back() == 2;
  }
  EXPECT_GT(shared_positions, 0u);
}

// Sorts by the first value of field 3 as a float, with a missing value counting as 0. stable_sort
// keeps equal keys in their original order.
std::vector<uint32_t> expected_sort_order(const std::vector<VantrelDocument>& docs, bool desc) {
  std::vector<std::pair<float, uint32_t>> pairs;
  for (uint32_t d = 0; d < docs.size(); ++d) {
    const OwnedValue* v = docs[d].get_first(3);
    pairs.push_back({v ? static_cast<float>(*v->as_u64()) : 0.0f, d});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [desc](auto& a, auto& b) {
    return desc ? a.first > b.first : a.first < b.first;
  });
  std::vector<uint32_t> order;
  for (auto& p : pairs) order.push_back(p.second);
  return order;
}

TEST(SegmentModelTest, SortedSegmentsFollowTheSortField) {
  for (SortOrder order : {SortOrder::Asc, SortOrder::Desc}) {
    TempDir dir;
    IndexCreationRequest request;
    request.schema = all_types_schema();
    request.settings.sort_by_field = IndexSortByField{"u", order};
    auto index = create_index_in_dir(dir.path(), std::move(request));
    ASSERT_TRUE(index) << index.error().display();
    const auto docs = all_types_documents(11, 300);
    ModelBuilder model(index->schema());
    for (const auto& d : docs) model.add(d);
    const auto new_to_old = expected_sort_order(docs, order == SortOrder::Desc);
    // Guards against the sort leaving document 0 first, which would make the reordering check
    // weaker.
    ASSERT_NE(new_to_old[0], 0u);
    // The segment is expected to renumber documents by the sort, so the model is renumbered the
    // same way before comparing.
    const Model sorted = remap(model.model(), new_to_old);

    BuiltSegment built = testing::build_segment(*index, docs);
    ASSERT_TRUE(built.reader);
    expect_postings_match(*built.reader, sorted, 9);
    expect_norms_and_store_match(*built.reader, sorted);
    expect_block_max_pairs(*built.reader, sorted);
    // Opstamps follow the documents to their new ids (document i was added with opstamp i + 1).
    ASSERT_EQ(built.opstamps.size(), docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
      // New document d was old document new_to_old[d], which was added with opstamp new_to_old[d]
      // + 1.
      ASSERT_EQ(built.opstamps[d], new_to_old[d] + 1u) << d;
    }
  }
}

TEST(SegmentModelTest, SortedIndexWithoutSortValuesKeepsTheOrder) {
  TempDir dir;
  IndexCreationRequest request;
  request.schema = all_types_schema();
  request.settings.sort_by_field = IndexSortByField{"u", SortOrder::Desc};
  auto index = create_index_in_dir(dir.path(), std::move(request));
  ASSERT_TRUE(index);
  auto docs = all_types_documents(3, 50);
  for (auto& d : docs) {
    auto& e = d.entries_mut();
    // Removes every field-3 value, so no document has a sort value.
    e.erase(std::remove_if(e.begin(), e.end(), [](const FieldValue& fv) { return fv.field == 3; }),
            e.end());
  }
  ModelBuilder model(index->schema());
  for (const auto& d : docs) model.add(d);
  BuiltSegment built = testing::build_segment(*index, docs);
  ASSERT_TRUE(built.reader);
  // The unremapped model is compared, which requires the segment to keep the insertion order.
  expect_norms_and_store_match(*built.reader, model.model());
}

TEST(SegmentModelTest, EightThreadsShareOneReader) {
  TempDir dir;
  auto index = create_index_in_dir(dir.path(), testing::app_schema());
  ASSERT_TRUE(index);
  const auto docs = app_documents(9, 300);
  ModelBuilder model(index->schema());
  for (const auto& d : docs) model.add(d);
  BuiltSegment built = testing::build_segment(*index, docs);
  ASSERT_TRUE(built.reader);
  const SegmentReader& reader = *built.reader;

  // Each thread walks every term of the body field and sums what it reads.
  auto walk = [&]() -> uint64_t {
    uint64_t sum = 0;
    for (const auto& [key, occs] : model.model().postings) {
      // Only field 5, the long text field, is walked.
      if (key.first != 5) continue;
      auto inverted = reader.inverted_index(5);
      // A failure returns 0; the EXPECT_GT on the single-threaded result below then catches it.
      if (!inverted) return 0;
      auto postings = (*inverted)->read_postings(Term::from_field_text(5, key.second),
                                                 RecordOption::WithFreqsAndPositions);
      if (!postings || !*postings) return 0;
      std::vector<uint32_t> positions;
      for (DocId d = (*postings)->doc(); d != DOCSET_END; d = (*postings)->advance()) {
        (*postings)->positions(positions);
        // The sum mixes doc id, frequency and last position, so any difference in what a thread
        // reads changes the result.
        sum += d + (*postings)->term_freq() + (positions.empty() ? 0 : positions.back());
      }
    }
    auto norms = reader.get_fieldnorms_reader(5);
    for (uint32_t d = 0; norms && d < reader.max_doc(); ++d) sum += norms->fieldnorm_id(d);
    return sum;
  };
  std::vector<uint64_t> results(8);
  std::vector<std::thread> threads;
  // t is captured by value, so each thread writes its own slot in results.
  for (size_t t = 0; t < results.size(); ++t) threads.emplace_back([&, t] { results[t] = walk(); });
  for (auto& t : threads) t.join();
  // A run after all threads have joined serves as the reference every thread's sum must match.
  const uint64_t expected = walk();
  EXPECT_GT(expected, 0u);
  for (uint64_t r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace vantrel
