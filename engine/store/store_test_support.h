// Test helpers for the document store: an in-memory store file whose writer can be made to fail
// or wait, shortcuts to write a store from a list of documents and open it again, and a small
// schema with stored and unstored fields.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/panic.h"
#include "engine/common/writer.h"
#include "engine/schema/schema.h"
#include "engine/store/store_reader.h"
#include "engine/store/store_writer.h"

namespace vantrel::testing_store {

struct MemFile {
  std::vector<uint8_t> bytes;
  bool terminated = false;
  int writes = 0;
  // Called before each write with its 1-based number; an error fails that write.
  std::function<IoResult<void>(int)> on_write;
};

class MemFileWriter final : public TerminatingWrite {
 public:
  explicit MemFileWriter(std::shared_ptr<MemFile> file) : file_(std::move(file)) {}
  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    const int n = ++file_->writes;
    if (file_->on_write) {
      if (auto r = file_->on_write(n); !r) return r;
    }
    file_->bytes.insert(file_->bytes.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate() override {
    file_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<MemFile> file_;
};

inline std::unique_ptr<TerminatingWrite> writer_for(const std::shared_ptr<MemFile>& file) {
  return std::make_unique<MemFileWriter>(file);
}

inline std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct StoreOptions {
  DocStoreCompressor compressor = DocStoreCompressor::None;
  uint64_t block_size = 16384;
  bool dedicated_thread = false;
};

inline std::vector<uint8_t> write_store(const std::vector<std::string>& docs,
                                        StoreOptions options = {}) {
  auto file = std::make_shared<MemFile>();
  auto writer = StoreWriter::open(writer_for(file), options.compressor, options.block_size,
                                  options.dedicated_thread);
  if (!writer) panic("open failed");
  for (const auto& doc : docs) {
    if (!writer->store_bytes(as_bytes(doc))) panic("store failed");
  }
  if (!std::move(*writer).close()) panic("close failed");
  return file->bytes;
}

inline FileSlice slice_of(const std::vector<uint8_t>& bytes) {
  return FileSlice(SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
}

inline StoreReader open_store(const std::vector<uint8_t>& bytes, size_t cache = 10) {
  auto reader = StoreReader::open(slice_of(bytes), cache);
  if (!reader) panic("reader open failed: " + reader.error().display());
  return std::move(*reader);
}

inline std::string doc_text(const Result<SharedBytes>& doc) {
  return doc ? std::string(doc->as_string_view()) : "<error: " + doc.error().display() + ">";
}

// Fields 0 "title" (stored), 1 "body" (indexed only) and 2 "size" (stored u64).
inline SchemaPtr stored_fields_schema() {
  SchemaBuilder b;
  b.add_text_field("title", stored_text_options(string_options_preset()));
  b.add_text_field("body", text_options_preset());
  NumericOptions size;
  size.stored = true;
  b.add_field({"size", FieldType::u64(size)});
  return std::move(b).build();
}
constexpr Field kTitle = 0, kBody = 1, kSize = 2;

inline std::vector<Checkpoint> layer0(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  auto cursor = reader.checkpoints();
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

}  // namespace vantrel::testing_store
