/*
 * Each lock descriptor is a function-local static, built once on first use and shared by
 * reference. open_slice wraps the byte source as a whole-file FileSlice.
 * remove_atomic_write_temporaries reports that it deleted nothing.
 */
#include "engine/directory/directory.h"

namespace vantrel {

const LockDescriptor& writer_lock_descriptor() {
  static const LockDescriptor lock{".vantrel-writer.lock", false};
  return lock;
}

const LockDescriptor& meta_lock_descriptor() {
  static const LockDescriptor lock{".vantrel-meta.lock", true};
  return lock;
}

tl::expected<FileSlice, ReadOpenError> Directory::open_slice(std::string_view path) const {
  auto source = open_byte_source(path);
  if (!source) return tl::unexpected(std::move(source.error()));
  return FileSlice(std::move(*source));
}

IoResult<std::vector<std::string>> Directory::remove_atomic_write_temporaries(
    const DirectoryLock& /*writer_lock*/) const {
  return std::vector<std::string>();
}

}  // namespace vantrel
