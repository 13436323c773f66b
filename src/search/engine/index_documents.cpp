#include "src/search/engine/index_documents.h"

#include "engine/core/vantrel_error.h"
#include "src/file_discovery.h"

namespace folioscan {

namespace {

// The file_name value: the final component as text, empty when there is no normal one.
std::string file_name_text(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name == "." || name == "..") return {};
  return path_text(name);
}

// Whether `i` starts a character (or is the end): continuation bytes are 0x80 to 0xBF.
bool is_char_boundary(std::string_view text, size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

tl::expected<void, std::string> add_document(vantrel::IndexWriter& writer,
                                             vantrel::VantrelDocument document) {
  auto added = vantrel::add_document_to_writer(writer, std::move(document));
  if (!added) return tl::unexpected(vantrel::format_engine_error(added.error()));
  return {};
}

}  // namespace

void push_text_value(vantrel::VantrelDocument& document, uint32_t field, std::string text) {
  document.add_text(field, std::move(text));
}

void push_text_value_from_slice(vantrel::VantrelDocument& document, uint32_t field,
                                std::string_view text) {
  document.add_text(field, std::string(text));
}

void push_stamp_value(vantrel::VantrelDocument& document, uint32_t field,
                      std::string_view path_text, std::string_view stamp) {
  if (stamp.empty()) return;
  document.add_text(field, file_stamp_term(path_text, stamp));
}

tl::expected<void, std::string> add_stamp_only_document(vantrel::IndexWriter& writer,
                                                        const IndexFields& fields,
                                                        const std::filesystem::path& path,
                                                        const std::string& stamp) {
  if (stamp.empty()) return {};
  const std::string text = path_text(path);
  vantrel::VantrelDocument document;
  push_text_value(document, fields.file_path, text);
  push_stamp_value(document, fields.file_stamp, text, stamp);
  return add_document(writer, std::move(document));
}

tl::expected<void, std::string> add_text_document(PieceContext& context, std::string_view piece) {
  const std::string text = path_text(context.path);
  vantrel::VantrelDocument document;
  push_text_value(document, context.fields.file_name, file_name_text(context.path));
  push_text_value(document, context.fields.file_path, text);
  push_text_value_from_slice(document, context.fields.body, piece);
  for (const std::string& root : context.roots) {
    push_text_value(document, context.fields.root, root);
  }
  // Lets a search for an escaped quote be narrowed to the pieces that can hold it.
  if (piece.find('"') != std::string_view::npos) {
    push_text_value(document, context.fields.has_quote, "1");
  }
  push_stamp_value(document, context.fields.file_stamp, text, context.stamp);
  auto added = add_document(context.writer, std::move(document));
  if (!added) return added;
  context.byte_total += piece.size();
  return {};
}

tl::expected<uint64_t, std::string> split_text_chunks(PieceContext& context,
                                                      std::string_view text) {
  const size_t n = text.size();
  if (n <= kLargestPiece) {
    auto added = add_text_document(context, text);
    if (!added) return tl::unexpected(std::move(added.error()));
    return context.byte_total;
  }
  size_t start = 0;
  while (true) {
    size_t end = start + kLargestPiece;
    if (end >= n) {
      end = n;
    } else {
      size_t back = end;
      while (back > start && !is_char_boundary(text, back)) --back;
      if (back > start) {
        end = back;
      } else {
        // No boundary in the whole window (not UTF-8): cut at the next one after it.
        while (end < n && !is_char_boundary(text, end)) ++end;
      }
    }
    auto added = add_text_document(context, text.substr(start, end - start));
    if (!added) return tl::unexpected(std::move(added.error()));
    if (end >= n) break;
    // The next piece repeats the tail of this one, so a phrase across the cut is still found.
    size_t next = end >= kPieceOverlap ? end - kPieceOverlap : 0;
    if (next <= start) {
      next = end;
    } else {
      while (next < end && !is_char_boundary(text, next)) ++next;
    }
    start = next;
  }
  return context.byte_total;
}

}  // namespace folioscan
