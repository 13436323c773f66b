// Composite files: one independent byte section per (field, index) put back to back, ended by a
// small directory of section starts. Term dictionaries, postings, positions and field norms of a
// segment are composite files. They are managed files, so the footer follows the directory on
// disk and is already cut off when `composite_file_open` sees the body.
//
// Layout of the body: sections | VInt n, n × (VInt offset delta, u32 LE field, VInt index) |
// u32 LE directory length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/directory/terminating_writer.h"

namespace vantrel {

struct SectionAddress {
  uint32_t field = 0;
  uint64_t index = 0;
  friend bool operator==(const SectionAddress&, const SectionAddress&) = default;
};

struct SectionAddressHash {
  size_t operator()(const SectionAddress& a) const noexcept {
    return std::hash<uint64_t>()((static_cast<uint64_t>(a.field) << 32) ^ a.index);
  }
};

class CompositeFileWriter {
 public:
  explicit CompositeFileWriter(WriteHandle output) : output_(std::move(output)) {}
  CompositeFileWriter(CompositeFileWriter&& other) noexcept;
  CompositeFileWriter& operator=(CompositeFileWriter&& other) noexcept;
  CompositeFileWriter(const CompositeFileWriter&) = delete;
  CompositeFileWriter& operator=(const CompositeFileWriter&) = delete;

  // Starts the section (field, index): everything written until the next section belongs to it.
  // An address already opened in this file is a caller bug (panic).
  Write& for_field_with_idx(uint32_t field, uint64_t index);
  Write& for_field(uint32_t field) { return for_field_with_idx(field, 0); }

  // Writes the section directory and its length, then flushes and terminates the file (which
  // appends the footer and makes it durable).
  IoResult<void> close();

  uint64_t written_bytes() const { return written_; }

 private:
  // Counts the bytes that reach the file, so that section starts are exact.
  class Sink final : public Write {
   public:
    explicit Sink(CompositeFileWriter* owner) : owner_(owner) {}
    using Write::write_all;
    IoResult<void> write_all(std::span<const uint8_t> bytes) override;
    IoResult<void> flush() override { return owner_->output_.flush(); }
    void rebind(CompositeFileWriter* owner) { owner_ = owner; }

   private:
    CompositeFileWriter* owner_;
  };

  WriteHandle output_;
  uint64_t written_ = 0;
  std::vector<std::pair<SectionAddress, uint64_t>> offsets_;
  Sink sink_{this};
};

// Opens the section (field, 0), writes the bytes and flushes them to the file.
IoResult<void> write_fieldnorm_section(CompositeFileWriter& writer, uint32_t field,
                                       std::span<const uint8_t> bytes);

// The sections of one field in a segment's term-dictionary, postings and positions files. The
// sinks belong to the composite writers and stay valid until their next section is opened.
struct FieldSectionWriters {
  Write* terms = nullptr;
  Write* postings = nullptr;
  Write* positions = nullptr;
};

// Starts a field in the postings serializer's three composite files: opens the section (field, 0)
// in the term-dictionary writer, then in the postings writer, then in the positions writer, so
// the three files list their sections in one order, and writes the field's total token count as
// u64 LE at the start of its postings section. The term dictionary's builder writes its own
// header into the terms section. A field opened twice is a caller bug (panic).
IoResult<FieldSectionWriters> write_composite_file(CompositeFileWriter& terms,
                                                   CompositeFileWriter& postings,
                                                   CompositeFileWriter& positions, uint32_t field,
                                                   uint64_t total_num_tokens);

class CompositeFile {
 public:
  // The file with no section.
  CompositeFile() = default;

  // The section of (field, index), or nothing when the file has none.
  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t index) const;
  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }

  size_t num_sections() const { return ranges_.size(); }
  const FileSlice& sections_slice() const { return data_; }

 private:
  friend IoResult<CompositeFile> composite_file_open(const FileSlice& body);
  FileSlice data_;
  std::unordered_map<SectionAddress, std::pair<uint64_t, uint64_t>, SectionAddressHash> ranges_;
};

// Reads the section directory of a composite file's body. Every offset and length is checked
// against the bytes that exist; damage is an InvalidData or UnexpectedEof error.
IoResult<CompositeFile> composite_file_open(const FileSlice& body);

}  // namespace vantrel
