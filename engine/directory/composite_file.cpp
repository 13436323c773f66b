/*
 * Writes and reads composite files. CompositeFileWriter sends every section's bytes through one
 * counting Sink and records the byte count at which each (field, index) section starts. close()
 * then appends a directory of those starts and the directory's length, and terminates the output.
 * composite_file_open reads that tail back from a body and checks every length and offset against
 * the bytes that exist. It builds a CompositeFile that maps each address to a [start, end) range
 * inside the sections area. Section ends are never stored: each one is the next entry's start, or
 * the directory's start for the last.
 */
#include "engine/directory/composite_file.h"

#include <algorithm>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace vantrel {
namespace {

// Each corruption message shares one prefix, so callers can tell directory damage from plain read
// errors by kind and text.
IoError corrupt(const std::string& text) {
  return IoError::custom(IoErrorKind::InvalidData, "Composite file corrupted: " + text);
}

}  // namespace

// The new writer gets its own Sink pointing at itself rather than other's sink, which would still
// write through the moved-from object and bump its count.
CompositeFileWriter::CompositeFileWriter(CompositeFileWriter&& other) noexcept
    : output_(std::move(other.output_)),
      written_(other.written_),
      offsets_(std::move(other.offsets_)),
      sink_(this) {}

CompositeFileWriter& CompositeFileWriter::operator=(CompositeFileWriter&& other) noexcept {
  if (this != &other) {
    output_ = std::move(other.output_);
    written_ = other.written_;
    offsets_ = std::move(other.offsets_);
    // Only the pointer changes: this object's sink stays where it is, now bound to the output and
    // counts just moved in.
    sink_.rebind(this);
  }
  return *this;
}

// written_ grows only after the output accepts the bytes, so every start recorded by
// for_field_with_idx counts just the bytes that reached the file.
IoResult<void> CompositeFileWriter::Sink::write_all(std::span<const uint8_t> bytes) {
  auto r = owner_->output_.write_all(bytes);
  if (r) owner_->written_ += bytes.size();
  return r;
}

// The new section starts at the current byte count. It runs until the next for_field_with_idx call
// or until close(), so bytes written through the returned sink after another section opens belong
// to that later section.
Write& CompositeFileWriter::for_field_with_idx(uint32_t field, uint64_t index) {
  const SectionAddress address{field, index};
  VANTREL_ASSERT(std::none_of(offsets_.begin(), offsets_.end(),
                              [&](const auto& el) { return el.first == address; }),
                 "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  // offsets_ stays in opening order, and its starts never decrease, which close() relies on for
  // its deltas.
  offsets_.emplace_back(address, written_);
  return sink_;
}

// For example, a 10-byte section for field 3 and then an empty one for field 5 give starts 0 and
// 10. The directory holds count 2, then (delta 0, field 3, index 0) and (delta 10, field 5, index
// 0), and then its own size as u32.
IoResult<void> CompositeFileWriter::close() {
  const uint64_t directory_start = written_;
  std::vector<uint8_t> directory;
  append_vint(offsets_.size(), directory);
  uint64_t previous = 0;
  for (const auto& [address, start] : offsets_) {
    // Each start minus the previous one is never negative, because starts are recorded in order.
    append_vint(start - previous, directory);
    append_le<uint32_t>(address.field, directory);
    append_vint(address.index, directory);
    previous = start;
  }
  auto r = sink_.write_all(directory);
  if (!r) return r;
  std::vector<uint8_t> len;
  // The sink counted the directory bytes, so this difference is exactly the directory's size. The
  // length field itself is not included.
  append_le<uint32_t>(static_cast<uint32_t>(written_ - directory_start), len);
  r = sink_.write_all(len);
  if (!r) return r;
  // Terminates only after both writes succeed; a failed write returns before the output is
  // terminated.
  return output_.terminate();
}

IoResult<void> write_fieldnorm_section(CompositeFileWriter& writer, uint32_t field,
                                       std::span<const uint8_t> bytes) {
  // Always section index 0, so norms for the same field twice panic in for_field_with_idx.
  Write& section = writer.for_field(field);
  auto r = section.write_all(bytes);
  if (!r) return r;
  return section.flush();
}

IoResult<FieldSectionWriters> write_composite_file(CompositeFileWriter& terms,
                                                   CompositeFileWriter& postings,
                                                   CompositeFileWriter& positions, uint32_t field,
                                                   uint64_t total_num_tokens) {
  // The three sections open in a fixed order, terms then postings then positions. If a field was
  // already opened, the panic comes from the terms writer before the other two files are touched.
  FieldSectionWriters sections;
  sections.terms = &terms.for_field(field);
  sections.postings = &postings.for_field(field);
  sections.positions = &positions.for_field(field);
  uint8_t count[8];
  // The eight bytes are the token count in little-endian order. They lead the postings section,
  // ahead of anything the caller writes there.
  write_le<uint64_t>(total_num_tokens, count);
  auto r = sections.postings->write_all(std::span<const uint8_t>(count, sizeof count));
  // On failure the three sections are still recorded in their writers; nothing is undone.
  if (!r) return IoFail(r.error());
  return sections;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t index) const {
  // A missing address and one that was never written are the same to callers: both give nullopt.
  auto it = ranges_.find(SectionAddress{field, index});
  if (it == ranges_.end()) return std::nullopt;
  const auto [from, to] = it->second;
  // Ranges were checked against the sections area when the file was opened.
  return data_.slice(static_cast<size_t>(from), static_cast<size_t>(to));
}

// Works from the end inward: the last four bytes give the directory length, the directory gives
// the section starts, and everything before the directory is the sections area.
IoResult<CompositeFile> composite_file_open(const FileSlice& body) {
  const size_t len = body.len();
  if (len < 4) {
    return IoFail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  auto tail = body.read_bytes_slice(len - 4, len);
  if (!tail) return IoFail(tail.error());
  const uint64_t directory_len = read_le<uint32_t>(tail->data());
  // Checked before subtracting, so directory_start below cannot wrap. A length equal to len - 4
  // means the sections area is empty.
  if (directory_len > len - 4) {
    return IoFail(corrupt("directory length " + std::to_string(directory_len) +
                          " exceeds the file body of " + std::to_string(len - 4) + " bytes"));
  }
  const size_t directory_start = len - 4 - static_cast<size_t>(directory_len);
  auto directory_bytes = body.read_bytes_slice(directory_start, len - 4);
  if (!directory_bytes) return IoFail(directory_bytes.error());
  std::span<const uint8_t> cursor = directory_bytes->span();

  auto n = read_vint(cursor);
  if (!n) return IoFail(n.error());
  std::vector<std::pair<SectionAddress, uint64_t>> entries;
  // Each entry takes at least six bytes, which bounds what a damaged count can ask for.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(*n, cursor.size() / 6 + 1)));
  uint64_t offset = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto delta = read_vint(cursor);
    if (!delta) return IoFail(delta.error());
    // This compares against the room left instead of testing offset + delta, so a huge delta
    // cannot overflow. It keeps each offset within directory_start. Deltas are never negative, so
    // offsets never decrease and every range built below has start ≤ end.
    if (*delta > directory_start - offset) {
      return IoFail(corrupt("section offsets run past the sections area"));
    }
    offset += *delta;
    // The field is a fixed four-byte value, unlike the VInt around it, so its length is checked
    // separately.
    if (cursor.size() < 4) {
      return IoFail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    const uint32_t field = read_le<uint32_t>(cursor.data());
    cursor = cursor.subspan(4);
    auto index = read_vint(cursor);
    if (!index) return IoFail(index.error());
    entries.emplace_back(SectionAddress{field, *index}, offset);
  }

  CompositeFile file;
  // Offsets are relative to the body's start, and the sections area also starts there, so they
  // index data_ directly.
  file.data_ = body.slice_to(directory_start);
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t start = entries[i].second;
    // The last entry ends where the directory begins, so an empty final section gets start == end.
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : directory_start;
    file.ranges_[entries[i].first] = {start, end};  // a repeated address: the later one wins
  }
  return file;
}

}  // namespace vantrel
