// Index documents of the indexing run. A file with text becomes one document per text piece:
// texts up to 1 MiB are one piece, longer ones are cut at character boundaries into pieces of at
// most 1 MiB, each repeating about the last 4096 bytes of the one before so that a phrase across a
// cut is still found. A file that is not indexed (too large, unreadable, empty) gets a stamp-only
// document holding just its path and file stamp, so later runs see it as unchanged without
// reading it; such a document matches no search.
//
// Document layout, in this order (every value is text):
//   file_name   the path's final component           (text pieces only)
//   file_path   the path text                        (always)
//   body        the piece                            (text pieces only)
//   root        one per containing folder, ascending (text pieces only)
//   has_quote   "1" when the piece holds '"'         (text pieces only)
//   file_stamp  path text, NUL, stamp                (only with a non-empty stamp)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "engine/indexer/index_writer.h"
#include "engine/schema/value.h"
#include "src/app_state.h"

namespace folioscan {

// The largest piece, and the largest text kept whole.
inline constexpr size_t kLargestPiece = 1'048'576;
// Bytes each piece repeats of the one before (up to 3 fewer, to start on a character boundary).
inline constexpr size_t kPieceOverlap = 4096;

// What the pieces of one file share. The referenced objects outlive the context.
struct PieceContext {
  vantrel::IndexWriter& writer;
  const IndexFields& fields;
  const std::filesystem::path& path;
  const std::vector<std::string>& roots;  // the roots text, sorted ascending
  const std::string& stamp;               // may be empty
  uint64_t byte_total = 0;                // bytes of the pieces added so far
};

// Adds the stamp-only document of a file that is not indexed; adds nothing for an empty stamp.
// Fails with the engine error's text.
tl::expected<void, std::string> add_stamp_only_document(vantrel::IndexWriter& writer,
                                                        const IndexFields& fields,
                                                        const std::filesystem::path& path,
                                                        const std::string& stamp);

// Adds the pieces of a file's text (trimmed by the caller, not empty) in order; returns the byte
// total of the pieces added (overlaps counted twice), or the first error's text.
tl::expected<uint64_t, std::string> split_text_chunks(PieceContext& context, std::string_view text);

// Builds and adds one text-piece document; on success raises the context's byte total by the
// piece's length. Fails with the engine error's text.
tl::expected<void, std::string> add_text_document(PieceContext& context, std::string_view piece);

// Append one (field, text) pair to a document under construction.
void push_text_value(vantrel::VantrelDocument& document, uint32_t field, std::string text);
void push_text_value_from_slice(vantrel::VantrelDocument& document, uint32_t field,
                                std::string_view text);
// Appends the file_stamp value (path text, NUL, stamp); nothing when the stamp is empty.
void push_stamp_value(vantrel::VantrelDocument& document, uint32_t field,
                      std::string_view path_text, std::string_view stamp);

}  // namespace folioscan
