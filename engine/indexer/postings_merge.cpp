// The postings merge of one field; see postings_merge.h.
#include "engine/indexer/postings_merge.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/common/panic.h"
#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/fst/fst.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/termdict/term_dictionary.h"

namespace vantrel {

namespace {

VantrelError corrupted(std::string comment) {
  return VantrelError::data_corrupted(DataCorruption::comment_only(std::move(comment)));
}

// If `b` is larger than the room left above `a`, the sum is clamped to the u64 maximum instead of
// wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A count scaled in floating point and brought back to u64: negative or not-a-number gives 0,
// beyond the range the maximum.
uint64_t saturating_u64(double value) {
  // This comparison is false for NaN as well as for zero and negative values, so all three give 0.
  if (!(value > 0.0)) return 0;
  // This is 2^64; any value at or above it has no u64 conversion, so it is clamped.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// One document of a term waiting for the sort of a shuffled mapping.
struct PendingDoc {
  DocId new_doc;
  uint32_t term_freq;
  std::vector<uint32_t> positions;
};

// Turns positions into the deltas the serializer takes (the first delta is the first position).
std::span<const uint32_t> to_deltas(std::span<const uint32_t> positions,
                                    std::vector<uint32_t>& deltas) {
  // The buffer only grows and is reused across calls. The returned span covers exactly the given
  // positions, for example {3, 7, 12} becomes {3, 4, 5}.
  if (deltas.size() < positions.size()) deltas.resize(positions.size(), 0);
  uint32_t previous = 0;
  for (size_t k = 0; k < positions.size(); ++k) {
    deltas[k] = positions[k] - previous;
    previous = positions[k];
  }
  return std::span<const uint32_t>(deltas).first(positions.size());
}

// The term's documents still alive in a segment with deletes, read from a second cursor over
// the same postings (docs only).
Result<uint32_t> live_count(const InvertedIndexReader& inverted, const TermInfo& info,
                            const SegmentReader& reader) {
  // A separate docs-only cursor is used so that the postings the caller will write from are not
  // consumed.
  auto postings = inverted.read_postings_from_terminfo(info, RecordOption::Basic);
  if (!postings) return Error(std::move(postings.error()));
  uint32_t count = 0;
  for (DocId doc = postings->doc(); doc != DOCSET_END; doc = postings->advance()) {
    if (!reader.is_deleted(doc)) ++count;
  }
  // The cursor's error is checked after the walk, so a damaged list gives an error rather than a
  // short count.
  if (postings->error()) return Error(*postings->error());
  return count;
}

struct TermSource {
  uint32_t segment_ord;
  SegmentPostings postings;
};

}  // namespace

PostingsMergeSources postings_merge_sources(std::span<const std::shared_ptr<SegmentReader>> readers,
                                            const SegmentDocIdMapping& mapping) {
  // `sources` keeps only a span over `readers`, so the readers must outlive it.
  PostingsMergeSources sources{readers, &mapping, {}};
  sources.old_to_new.reserve(readers.size());
  for (const auto& reader : readers) {
    // Every old document starts as `kNoNewDoc`, so any document the mapping does not name counts
    // as deleted.
    sources.old_to_new.emplace_back(reader->max_doc(), kNoNewDoc);
  }
  const auto addresses = mapping.new_doc_id_to_old_doc_addr();
  for (size_t i = 0; i < addresses.size(); ++i) {
    const DocAddress& old = addresses[i];
    VANTREL_ASSERT(
        old.segment_ord < readers.size() && old.doc_id < sources.old_to_new[old.segment_ord].size(),
        "doc id mapping names a document outside the merge");
    // A document's new id is its index in the mapping's list.
    sources.old_to_new[old.segment_ord][old.doc_id] = static_cast<DocId>(i);
  }
  return sources;
}

Result<uint64_t> merged_total_num_tokens(std::span<const std::shared_ptr<SegmentReader>> readers,
                                         Field field) {
  uint64_t total = 0;
  for (const auto& reader : readers) {
    auto inverted = reader->inverted_index(field);
    if (!inverted) return Error(std::move(inverted.error()));
    const uint64_t stored = (*inverted)->total_num_tokens();
    // Without deletes, the stored count is already exact.
    if (reader->max_doc() == reader->num_docs()) {
      total = saturating_add(total, stored);
      continue;
    }
    auto norms = reader->fieldnorms_readers()->get_field(field);
    if (!norms) return Error(std::move(norms.error()));
    if (*norms) {
      // The section holds exactly max_doc bytes, so every id below max_doc can be looked up.
      std::array<uint64_t, 256> counts{};
      // This builds a histogram of fieldnorm ids over the live documents; each id is then
      // multiplied by its token count in `kFieldNormTable`.
      for (DocId d = 0; d < reader->max_doc(); ++d) {
        if (!reader->is_deleted(d)) ++counts[(*norms)->fieldnorm_id(d)];
      }
      for (size_t id = 0; id < counts.size(); ++id) {
        total = saturating_add(total, counts[id] * kFieldNormTable[id]);
      }
    } else if (reader->max_doc() > 0) {
      const double share =
          static_cast<double>(reader->num_docs()) / static_cast<double>(reader->max_doc());
      total = saturating_add(total, saturating_u64(static_cast<double>(stored) * share));
    }
  }
  return total;
}

Result<void> merge_postings_field(const PostingsMergeSources& sources,
                                  PostingsSerializer& serializer,
                                  const FieldNormReaders& new_fieldnorms, const Schema& schema,
                                  Field field) {
  auto new_norms = new_fieldnorms.get_field(field);
  if (!new_norms) return Error(std::move(new_norms.error()));

  const FieldEntry& entry = schema.get_field_entry(field);
  const std::optional<RecordOption> record_option = field_postings_record_option(entry);
  // A field with no postings record option writes nothing, not even an empty field section.
  if (!record_option) return {};
  const bool writes_positions = *record_option == RecordOption::WithFreqsAndPositions;
  // A stacked mapping lets documents be written as they are read; otherwise each term's documents
  // are collected and sorted by new id first.
  const bool shuffled = !sources.mapping->is_stacked();

  std::vector<uint32_t> positions;
  positions.reserve(1000);
  std::vector<uint32_t> deltas(512, 0);
  std::vector<PendingDoc> pending;

  const auto readers = sources.readers;
  std::vector<std::shared_ptr<InvertedIndexReader>> inverted;
  inverted.reserve(readers.size());
  std::vector<std::unique_ptr<KeyStream>> streams;
  streams.reserve(readers.size());
  for (const auto& reader : readers) {
    auto index = reader->inverted_index(field);
    if (!index) return Error(std::move(index.error()));
    streams.push_back(std::make_unique<TermOrdKeyStream>((*index)->terms().stream()));
    inverted.push_back(std::move(*index));
  }
  // The union yields each distinct term once, together with every (segment index, term ordinal)
  // pair that holds it.
  FstStreamUnion terms(std::move(streams));

  // The token total must be known before `new_field`, which takes it up front.
  auto total_num_tokens = merged_total_num_tokens(readers, field);
  if (!total_num_tokens) return Error(std::move(total_num_tokens.error()));
  auto field_serializer = serializer.new_field(field, *total_num_tokens, std::move(*new_norms));
  if (!field_serializer) return Error(std::move(field_serializer.error()));

  std::vector<FstStreamUnion::IndexedValue> ordinals;
  std::vector<TermSource> term_sources;
  while (terms.advance()) {
    ordinals.assign(terms.values().begin(), terms.values().end());
    // Segments are then read in increasing index order, whatever order the union reports them in;
    // the direct-write path below depends on this order.
    std::stable_sort(ordinals.begin(), ordinals.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });

    term_sources.clear();
    uint64_t doc_freq = 0;
    for (const auto& [s, ord] : ordinals) {
      const InvertedIndexReader& index = *inverted[s];
      auto info = index.terms().term_info_from_ord(ord);
      if (!info) return Error(std::move(info.error()));
      auto postings = index.read_postings_from_terminfo(*info, *record_option);
      if (!postings) return Error(std::move(postings.error()));
      // Live documents are counted only for segments with an alive bitset; otherwise the stored
      // `doc_freq` is used as is.
      uint32_t live = info->doc_freq;
      if (readers[s]->alive_bitset()) {
        auto counted = live_count(index, *info, *readers[s]);
        if (!counted) return Error(std::move(counted.error()));
        live = *counted;
      }
      // A segment whose documents for this term are all deleted is left out, so its postings are
      // never read.
      if (live == 0) continue;
      doc_freq += live;
      term_sources.push_back({static_cast<uint32_t>(s), std::move(*postings)});
    }
    if (doc_freq == 0) continue;
    // The sum is kept in u64 so that a total too large for `new_term`'s u32 is caught here rather
    // than wrapped.
    if (doc_freq > std::numeric_limits<uint32_t>::max()) {
      return Error(corrupted("Term document frequencies exceed the merged segment"));
    }

    // `new_term` takes one frequency flag for the whole term, so every contributing segment must
    // agree on it.
    const bool has_term_freq = term_sources.front().postings.block_cursor().has_decoded_freqs();
    for (const TermSource& source : term_sources) {
      if (source.postings.block_cursor().has_decoded_freqs() != has_term_freq) {
        return Error(corrupted("Term freqs are inconsistent across segments"));
      }
    }

    VANTREL_TRY(
        field_serializer->new_term(terms.key(), static_cast<uint32_t>(doc_freq), has_term_freq));
    for (TermSource& source : term_sources) {
      SegmentPostings& postings = source.postings;
      const std::vector<DocId>& old_to_new = sources.old_to_new[source.segment_ord];
      for (DocId doc = postings.doc(); doc != DOCSET_END; doc = postings.advance()) {
        // Untrusted postings could name a document beyond the map, which would otherwise be an
        // out-of-range read.
        if (doc >= old_to_new.size()) return Error(corrupted("Postings doc id beyond max_doc"));
        const DocId new_doc = old_to_new[doc];
        if (new_doc == kNoNewDoc) continue;
        uint32_t term_freq = 0;
        positions.clear();
        if (has_term_freq) {
          term_freq = postings.term_freq();
          postings.positions(positions);
          if (postings.error()) return Error(*postings.error());
          // The serializer takes one delta per occurrence when the field records positions.
          if (term_freq == 0 || (writes_positions && positions.size() != term_freq)) {
            return Error(corrupted("Term frequencies disagree with the stored positions"));
          }
        }
        if (shuffled) {
          // The positions are copied, because the shared buffer is cleared for the next document.
          pending.push_back({new_doc, term_freq, positions});
        } else {
          field_serializer->write_doc(new_doc, term_freq, to_deltas(positions, deltas));
        }
      }
      if (postings.error()) return Error(*postings.error());
    }
    if (shuffled) {
      // New ids are unique within the merge, so sorting gives the strictly increasing order
      // `write_doc` is fed on the stacked path.
      std::stable_sort(
          pending.begin(), pending.end(),
          [](const PendingDoc& a, const PendingDoc& b) { return a.new_doc < b.new_doc; });
      for (const PendingDoc& doc : pending) {
        field_serializer->write_doc(doc.new_doc, doc.term_freq, to_deltas(doc.positions, deltas));
      }
      // Emptying the list here keeps one term's documents from leaking into the next term.
      pending.clear();
    }
    VANTREL_TRY(field_serializer->close_term());
  }
  // The union reports its error only after `advance` stops, so it is checked here, before the
  // field is closed.
  if (terms.error()) return Error(VantrelError::io(*terms.error()));
  return field_serializer->close();
}

}  // namespace vantrel
