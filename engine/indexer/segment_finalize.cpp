// Segment finalization: the writer's in-memory state becomes the segment's files, in the order
// field norms (the postings' block-max data reads them back), postings and term dictionaries
// field by field, fast fields, the sorted document store (sorted indexes only), then the closing
// of every file.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "engine/common/endian.h"
#include "engine/common/texts.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/indexer/doc_id_mapping.h"
#include "engine/indexer/segment_writer.h"
#include "engine/store/store_reader.h"

namespace vantrel {

namespace {

struct TermRecord {
  Field field;
  TermToSerialize term;
  // The first eight value bytes, big-endian and zero-padded: most comparisons of the sort end
  // here without a call to memcmp.
  uint64_t prefix = 0;
};

// Zero-pads to eight bytes and reads big-endian, so comparing prefixes as numbers matches
// comparing the first eight bytes lexicographically: bytes {0x01} give 0x0100000000000000, as do
// {0x01, 0x00}.
uint64_t value_prefix(std::span<const uint8_t> bytes) {
  uint8_t padded[8] = {};
  if (!bytes.empty()) std::memcpy(padded, bytes.data(), std::min<size_t>(bytes.size(), 8));
  return read_be<uint64_t>(padded);
}

// Orders by field, then ordered JSON path rank, then value bytes lexicographically; std::sort
// needs this to be a strict weak order.
bool term_record_less(const TermRecord& a, const TermRecord& b) {
  if (a.field != b.field) return a.field < b.field;
  if (a.term.ordered_path_id != b.term.ordered_path_id) {
    return a.term.ordered_path_id < b.term.ordered_path_id;
  }
  // Unequal prefixes order the values; equal ones (padding included) leave it to the full bytes.
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  const auto& x = a.term.value_bytes;
  const auto& y = b.term.value_bytes;
  const size_t n = std::min(x.size(), y.size());
  if (n > 0) {
    if (int c = std::memcmp(x.data(), y.data(), n); c != 0) return c < 0;
  }
  // With all shared bytes equal the shorter value comes first, which settles prefixes that are
  // equal only through padding, such as {0x01} before {0x01, 0x00}.
  return x.size() < y.size();
}

// No sort setting gives an empty optional and the segment keeps insertion order; a sort field
// missing from the schema is InvalidArgument.
Result<std::optional<DocIdMapping>> sort_mapping(const Index& index,
                                                 const FastFieldsWriter& fast_fields,
                                                 uint32_t max_doc) {
  const auto& sort = index.settings().sort_by_field;
  if (!sort) return std::optional<DocIdMapping>();
  if (!index.schema()->find_field(sort->field)) {
    return Error(VantrelError::invalid_argument("field to sort index by not found: " +
                                                debug_quote(sort->field)));
  }
  std::vector<uint32_t> new_to_old =
      fast_fields.row_order_for_sort(sort->field, max_doc, sort->order == SortOrder::Desc);
  // Any other length falls back to the identity order 0..max_doc-1.
  if (new_to_old.size() != max_doc) {
    // Every later step needs each document placed exactly once.
    new_to_old.resize(max_doc);
    for (uint32_t d = 0; d < max_doc; ++d) new_to_old[d] = d;
  }
  return std::optional<DocIdMapping>(DocIdMapping::from_new_to_old(std::move(new_to_old)));
}

// Rewrites the temporary store in the new document order into ".store".
Result<void> write_sorted_store(SegmentSerializer& serializer, const DocIdMapping& mapping) {
  const Segment& segment = serializer.segment;
  const IndexSettings& settings = segment.index.settings();
  auto store =
      open_store_writer(segment, SegmentComponent::Store, settings_docstore_compressor(settings),
                        settings.docstore_blocksize, settings.docstore_compress_dedicated_thread);
  if (!store) return Error(std::move(store.error()));
  // The temporary store writer is moved out and the ".store" writer put in its place; the
  // temporary one is closed first so its file can be read back, and the serializer's own close
  // later closes the new store.
  StoreWriter temp = std::move(*serializer.store_writer);
  serializer.store_writer.emplace(std::move(*store));
  VANTREL_TRY(from_io(std::move(temp).close()));

  auto temp_file = segment.open_read(SegmentComponent::TempStore);
  if (!temp_file) return Error(std::move(temp_file.error()));
  auto reader = StoreReader::open(*temp_file, 1);
  if (!reader) return Error(VantrelError::io(std::move(reader.error())));
  // Reading in new-to-old order makes the i-th document written the one that becomes new document
  // i.
  for (uint32_t old_doc : mapping.new_to_old()) {
    auto bytes = reader->read_stored_doc_bytes(old_doc);
    if (!bytes) return Error(std::move(bytes.error()));
    VANTREL_TRY(from_io(serializer.store_writer->store_bytes(bytes->span())));
  }
  return {};
}

}  // namespace

Result<std::vector<Opstamp>> finalize_segment(SegmentWriter writer) {
  const uint32_t max_doc = writer.max_doc_;
  const SchemaPtr& schema = writer.schema_;
  SegmentSerializer& serializer = writer.serializer_;
  const Segment segment = serializer.segment;

  // Done before serializing so every document up to max_doc has a norm.
  writer.fieldnorms_writer_->fill_up_to_max_doc(max_doc);

  auto mapping = sort_mapping(segment.index, *writer.fast_fields_writer_, max_doc);
  if (!mapping) return Error(std::move(mapping.error()));
  std::optional<std::span<const uint32_t>> new_to_old;
  std::span<const DocId> old_to_new;
  // Without a mapping new_to_old stays empty and old_to_new an empty span, which the later steps
  // take as the unsorted order.
  if (*mapping) {
    new_to_old = (*mapping)->new_to_old();
    old_to_new = (*mapping)->old_to_new();
  }

  {
    // The field norms file is closed and reopened for reading here because each field's postings
    // serializer below takes a reader for that field's norms.
    CompositeFileWriter fieldnorms = std::move(*serializer.fieldnorms_serializer);
    serializer.fieldnorms_serializer.reset();
    VANTREL_TRY(from_io(writer.fieldnorms_writer_->serialize(fieldnorms, new_to_old)));
    VANTREL_TRY(from_io(fieldnorms.close()));
  }
  auto fieldnorm_file = segment.open_read(SegmentComponent::FieldNorms);
  if (!fieldnorm_file) return Error(std::move(fieldnorm_file.error()));
  auto fieldnorm_readers = open_fieldnorm_readers(*fieldnorm_file, max_doc);
  if (!fieldnorm_readers) return Error(VantrelError::io(std::move(fieldnorm_readers.error())));

  // Postings: every term of the table, ordered by field, JSON path rank and value bytes.
  const IndexingContext& ctx = *writer.ctx_;
  const std::vector<std::string> ordered_paths = ctx.path_to_unordered_id.ordered_id_to_path();
  const std::vector<uint32_t> unordered_to_ordered =
      ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  std::vector<TermRecord> terms;
  terms.reserve(ctx.term_index.len());
  // Each key begins with the field as four big-endian bytes; after the header, JSON object fields
  // carry a four-byte unordered path id that is remapped to its ordered rank so the sort groups
  // terms in path order, and the value bytes follow it. Other fields keep path rank 0 and take all
  // bytes after the header as the value.
  ctx.term_index.for_each([&](std::span<const uint8_t> key, uint32_t addr) {
    const Field field = read_be<uint32_t>(key.data());
    TermRecord record{field, {key.subspan(Term::kHeaderLen), 0, addr}};
    if (schema->get_field_entry(field).field_type.kind() == FieldType::Kind::JsonObject) {
      const uint32_t path_id = read_be<uint32_t>(key.data() + Term::kHeaderLen);
      record.term.ordered_path_id = unordered_to_ordered[path_id];
      record.term.value_bytes = key.subspan(Term::kHeaderLen + 4);
    }
    record.prefix = value_prefix(record.term.value_bytes);
    terms.push_back(record);
  });
  std::sort(terms.begin(), terms.end(), term_record_less);

  std::vector<TermToSerialize> run;
  // Splits the sorted terms into one run per field; each run gets its own field serializer, closed
  // before the next field starts.
  for (size_t start = 0; start < terms.size();) {
    const Field field = terms[start].field;
    run.clear();
    size_t end = start;
    for (; end < terms.size() && terms[end].field == field; ++end) run.push_back(terms[end].term);
    start = end;

    PostingsWriter& postings = writer.postings_writers_->get_for_field(field);
    auto fieldnorm_reader = fieldnorm_readers->get_field(field);
    if (!fieldnorm_reader) return Error(std::move(fieldnorm_reader.error()));
    auto field_serializer = serializer.postings_serializer->new_field(
        field, postings.total_token_count(), std::move(*fieldnorm_reader));
    if (!field_serializer) return Error(std::move(field_serializer.error()));
    VANTREL_TRY(
        postings.serialize_postings(run, ordered_paths, old_to_new, ctx, *field_serializer));
    VANTREL_TRY(field_serializer->close());
  }

  // old_to_new goes to the fast fields only when the segment is sorted.
  VANTREL_TRY(from_io(writer.fast_fields_writer_->serialize_columnar(
      max_doc, new_to_old ? std::optional(old_to_new) : std::nullopt,
      *serializer.fast_field_write)));

  // The store is rewritten only for sorted indexes and after the fast fields, before every file is
  // closed.
  if (*mapping) VANTREL_TRY(write_sorted_store(serializer, **mapping));

  VANTREL_TRY(close_segment_serializer(std::move(serializer)));
  // Unsorted: the opstamps are returned in insertion order, which is already the document order.
  if (!*mapping) return std::move(writer.doc_opstamps_);
  // The deletes step reads the opstamps by the segment's document ids, which are the new ones.
  std::vector<Opstamp> opstamps;
  opstamps.reserve(max_doc);
  // new_to_old {2, 0, 1} gives opstamps {op[2], op[0], op[1]}.
  for (uint32_t old_doc : (*mapping)->new_to_old())
    opstamps.push_back(writer.doc_opstamps_[old_doc]);
  return opstamps;
}

}  // namespace vantrel
