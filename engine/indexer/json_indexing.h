// Indexing the values of a JSON object field. Every leaf becomes a term of the field whose value
// starts with the leaf's path; in the segment's term table the path is a 4-byte segment-local id
// (the path table of the `IndexingContext`), turned back into path text in path order when the
// segment is finalized.
//
// Table key of a JSON term: u32 BE field, 'j', u32 BE path id, the leaf's type code, the value.
// Text leaves of one path share their positions within a document and field; leaves of other
// paths are independent. Facets, bytes, IP addresses and pre-tokenized texts inside JSON values
// are not indexed.
#pragma once

#include <span>
#include <string_view>

#include "engine/core/result.h"
#include "engine/postings/indexing_context.h"
#include "engine/postings/postings_writer.h"
#include "engine/schema/json_path.h"
#include "engine/schema/term.h"
#include "engine/schema/value.h"
#include "engine/tokenizer/analyzer.h"

namespace vantrel {

// What one JSON field's indexing uses, borrowed from the segment writer.
struct JsonIndexingTarget {
  Analyzer& analyzer;
  bool expand_dots;
  Term& term_buffer;  // holds the field's 5-byte header on entry and on return
  PostingsWriter& postings_writer;
  JsonPathWriter& path_writer;
  IndexingContext& ctx;
};

// `index_json_values`: indexes the values (all objects; the caller checked their kinds) of one
// field in document `doc`.
void index_json_values(DocId doc, std::span<const OwnedValue* const> values,
                       JsonIndexingTarget target);

}  // namespace vantrel
