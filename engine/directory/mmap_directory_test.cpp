/*
 * Tests `MmapDirectory` against real temporary folders: opening and path resolution, shared
 * memory-mapped reads, buffered and atomic writes, cleanup of stale atomic temporaries, the
 * creation mode of new files, advisory locks across threads and a forked child, and close-on-exec
 * descriptors. Each test makes its own `TempDir`, so no file or lock carries over from one test to
 * the next. The helpers turn strings into byte spans, open a folder with default options, and read
 * a whole file through a slice.
 */
#include "engine/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/directory/test_temp_dir.h"

namespace vantrel {
namespace {

using testing::TempDir;

// The span views the string's bytes without copying, so it is valid only while the viewed string
// lives.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Default options: files the directory creates ask for 0666 before the process mask.
MmapDirectory open_dir(const TempDir& tmp) {
  auto dir = MmapDirectory::open(tmp.path());
  EXPECT_TRUE(dir.has_value());
  return std::move(*dir);
}

// Reads through a slice of the directory rather than straight from disk, so it shows which content
// the directory currently serves.
std::string content_of(const Directory& dir, std::string_view path) {
  auto slice = dir.open_slice(path);
  EXPECT_TRUE(slice.has_value());
  return std::string(slice->read_bytes()->as_string_view());
}

TEST(MmapDirectoryOpen, RefusesMissingPathsAndFilesAndFollowsLinks) {
  TempDir tmp;
  tmp.write("plain", "x");
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");

  // The display of a missing-folder error embeds the full joined path.
  auto missing = MmapDirectory::open(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(VantrelError::directory_open(missing.error()).display(),
            "Failed to open the directory: 'DoesNotExist(\"" + (tmp / "nope").native() + "\")'");

  // A regular file is refused as NotADirectory, and the error keeps the path as given.
  auto file = MmapDirectory::open(tmp / "plain");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, DirectoryOpenError::Kind::NotADirectory);
  EXPECT_EQ(file.error().path, (tmp / "plain").native());

  auto linked = MmapDirectory::open(tmp / "link");
  ASSERT_TRUE(linked);
  // The root is the canonical path, so a folder opened through a symlink reports the real folder,
  // not the link.
  EXPECT_EQ(linked->root(), std::filesystem::canonical(tmp / "real"));
  EXPECT_EQ(linked->debug(), "MmapDirectory(\"" + linked->root().native() + "\")");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nope"));  // open creates nothing
}

TEST(MmapDirectoryRead, SharesOneMappingWhileAliveAndRemapsAfterRelease) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  tmp.write("f", "first");
  auto a = dir.open_byte_source("f");
  auto b = dir.open_byte_source("f");
  ASSERT_TRUE(a && b);
  // Comparing data pointers rather than contents shows that both sources read from one mapping.
  EXPECT_EQ((*a)->read_range(0, 5)->data(), (*b)->read_range(0, 5)->data());

  // A replaced file is served from the old mapping while a reader holds it.
  ASSERT_TRUE(dir.write_atomically("f", bytes_of("second!")));
  // Readers `a` and `b` still hold the old mapping, so a new open is served from it and sees
  // "first" although the file now holds "second!".
  EXPECT_EQ((*dir.open_byte_source("f"))->read_range(0, 5)->as_string_view(), "first");
  // Once both readers are released, the cached weak reference expires and the next read maps the
  // replaced file afresh.
  a->reset();
  b->reset();
  EXPECT_EQ(content_of(dir, "f"), "second!");
}

TEST(MmapDirectoryRead, EmptyFileIsAnEmptySlice) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  tmp.write("empty", "");
  // A zero-length file still opens, giving an empty slice rather than an error.
  auto slice = dir.open_slice("empty");
  ASSERT_TRUE(slice);
  EXPECT_TRUE(slice->is_empty());
}

TEST(MmapDirectoryRead, MissingFileErrorsNameFullOrRelativePath) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  auto mapped = dir.open_byte_source("gone");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind, ReadOpenError::Kind::FileDoesNotExist);
  // `open_byte_source` names the full path under the root, while `read_all` below names the
  // relative path as given.
  EXPECT_EQ(mapped.error().path, (dir.root() / "gone").native());

  auto read = dir.read_all("gone");
  ASSERT_FALSE(read);
  EXPECT_EQ(VantrelError::read_open(read.error()).display(),
            "Failed to open file for read: 'FileDoesNotExist(\"gone\")'");

  // Absence is a `false` answer here, not an error; deleting an absent file, by contrast, fails.
  auto exists = dir.file_exists("gone");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  auto deleted = dir.delete_file("gone");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, FileDeleteError::Kind::FileDoesNotExist);
}

TEST(MmapDirectoryWrite, WriterCreatesNewFilesOnlyAndBuffersWrites) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  {
    auto w = dir.open_writer("seg");
    ASSERT_TRUE(w);
    // 20,000 bytes is larger than the 8,192-byte buffer of a `WriteHandle`.
    std::string big(20000, 'b');
    ASSERT_TRUE(w->write_all(std::string_view("small-")));
    // Six bytes fit the buffer, so nothing has reached the file yet.
    EXPECT_EQ(w->buffered_len(), 6u);
    // Trace: 6 + 20,000 > 8,192 writes out the six buffered bytes first, and 20,000 >= 8,192 sends
    // the big write straight to the file.
    ASSERT_TRUE(w->write_all(std::string_view(big)));  // larger than the buffer: goes through
    // These five bytes stay buffered until `terminate` writes them out.
    ASSERT_TRUE(w->write_all(std::string_view("-tail")));
    ASSERT_TRUE(w->terminate());
  }
  EXPECT_EQ(tmp.read("seg"), "small-" + std::string(20000, 'b') + "-tail");

  // `open_writer` refuses an existing file rather than truncating it.
  auto again = dir.open_writer("seg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WriteOpenError::Kind::FileAlreadyExists);
  // 6 + 20,000 + 5 = 20,011 bytes, the length written above.
  EXPECT_EQ(tmp.read("seg").size(), 20011u);  // untouched

  {
    auto dropped = dir.open_writer("dropped");
    ASSERT_TRUE(dropped->write_all(std::string_view("buffered")));
  }  // dropping writes the buffer out without terminating
  // The handle's destructor wrote out its buffer even though the file was never terminated.
  EXPECT_EQ(tmp.read("dropped"), "buffered");
}

TEST(MmapDirectoryWrite, AtomicReplacementLeavesNoTemporaryFile) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  tmp.write("meta.json", "old");
  ASSERT_TRUE(dir.write_atomically("meta.json", bytes_of("new content")));
  EXPECT_EQ(tmp.read("meta.json"), "new content");
  // `rfind(".tmp", 0)` matches only at position 0, so this checks that no name starts with ".tmp".
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_NE(entry.path().filename().native().rfind(".tmp", 0), 0u) << entry.path();
  }
  ASSERT_TRUE(dir.sync_dir());

  // A failed replacement (the target is a folder) leaves nothing behind either.
  std::filesystem::create_directory(tmp / "sub");
  tmp.write("sub/x", "");
  // The rename cannot replace a non-empty folder, so the replacement fails.
  EXPECT_FALSE(dir.write_atomically("sub", bytes_of("data")));
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    (void)entry;
    ++entries;
  }
  // The iterator does not recurse, so the two entries are "meta.json" and "sub"; the failed
  // replacement's temporary is gone.
  EXPECT_EQ(entries, 2u);
}

// A replacement killed after creating its temporary leaves a ".tmp" file of six letters or
// digits. The holder of the writer lock deletes exactly those: regular files of the folder itself
// with that name, never a near miss, a folder, a link or a file of a subfolder.
TEST(MmapDirectoryWrite, StaleAtomicTemporariesGoAndEveryOtherFileStays) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  // Each stale name is ".tmp" followed by exactly six ASCII letters or digits, in either case.
  const std::vector<std::string> stale = {".tmpAbC012", ".tmp000000", ".tmpzzzzzz", ".tmpZZZZZZ"};
  // Near misses: five or seven characters, a hyphen, a space, non-ASCII bytes, an uppercase
  // prefix, or extra text before or after. The literal with non-ASCII bytes is split so that "12"
  // is not read as part of the preceding hex escape.
  const std::vector<std::string> kept = {
      "meta.json",
      ".managed.json",
      ".tmp",
      ".tmpAbC01",
      ".tmpAbC0123",
      ".tmpAbC-12",
      ".tmpAbC 12",
      ".tmpAb\xc3\xa9"
      "12",
      ".TMPAbC012",
      "x.tmpAbC012",
      "tmpAbC012x",
      ".tmpAbC012~",
      ".tmpAbC012.json",
  };
  for (const std::string& name : stale) tmp.write(name, "half a file");
  for (const std::string& name : kept) tmp.write(name, "keep");
  // A folder, a file in a subfolder and a symlink, all with matching names, must survive the
  // cleanup.
  std::filesystem::create_directory(tmp / ".tmpFoLdEr");
  std::filesystem::create_directory(tmp / "sub");
  tmp.write("sub/.tmpInSub", "keep");
  std::filesystem::create_symlink(tmp / "meta.json", tmp / ".tmpLiNk00");

  // The cleanup takes the writer lock as a parameter, so the lock is acquired first.
  auto lock = dir.take_lock(writer_lock_descriptor());
  ASSERT_TRUE(lock);
  auto removed = dir.remove_atomic_write_temporaries(*lock);
  ASSERT_TRUE(removed) << removed.error().display();
  // Removal follows directory iteration order, which is unspecified, so both lists are sorted
  // before comparing.
  std::sort(removed->begin(), removed->end());
  std::vector<std::string> expected = stale;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*removed, expected);
  for (const std::string& name : stale) EXPECT_FALSE(tmp.exists(name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(tmp.read(name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_directory(tmp / ".tmpFoLdEr"));
  EXPECT_EQ(tmp.read("sub/.tmpInSub"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / ".tmpLiNk00"));

  // Nothing left to delete; atomic replacement works as before.
  auto again = dir.remove_atomic_write_temporaries(*lock);
  // A second pass finds nothing and returns an empty list rather than an error.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  ASSERT_TRUE(dir.write_atomically("meta.json", bytes_of("new")));
  EXPECT_EQ(tmp.read("meta.json"), "new");
}

// Every kind of file the directory creates asks for the mode in its options, before the process's
// mask; an atomic replacement never asks for more than 0600. A copy keeps the options.
TEST(MmapDirectoryWrite, NewFilesGetTheModeOfTheOptions) {
  struct Case {
    const char* name;
    std::optional<mode_t> file_mode;  // none: the default options
    mode_t process_mask;
    mode_t written;  // a segment file and a lock file
    mode_t replaced;
  };
  // Trace: 0666 & ~022 = 0644, 0666 & ~027 = 0640, and 04777 keeps only its permission bits,
  // giving 0777. Replacements stay at 0600 because none of these masks clears owner bits.
  const Case cases[] = {
      {"default options", std::nullopt, 022, 0644, 0600},
      {"private files under a permissive mask", 0600, 022, 0600, 0600},
      {"private files under no mask", 0600, 0, 0600, 0600},
      {"group-readable files", 0640, 0, 0640, 0600},
      {"the mask still applies", 0666, 027, 0640, 0600},
      {"only permission bits are taken", 04777, 0, 0777, 0600},
  };
  // `umask` returns the previous mask; restoring it when the test ends keeps later tests under the
  // original mask.
  struct MaskRestorer {
    mode_t previous = ::umask(077);
    ~MaskRestorer() { ::umask(previous); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::umask(c.process_mask);
    TempDir tmp;
    MmapDirectoryOptions options;
    if (c.file_mode) options.file_mode = *c.file_mode;
    auto opened = MmapDirectory::open(tmp.path(), options);
    ASSERT_TRUE(opened);
    // Files are created through a clone, which checks that a copy keeps the options.
    const std::unique_ptr<Directory> dir = opened->clone_box();
    {
      auto writer = dir->open_writer("seg");
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write_all(std::string_view("bytes")));
      ASSERT_TRUE(writer->terminate());
    }
    auto lock = dir->take_lock(writer_lock_descriptor());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(dir->write_atomically("meta.json", bytes_of("{}")));
    const std::pair<const char*, mode_t> expected[] = {
        {"seg", c.written}, {".vantrel-writer.lock", c.written}, {"meta.json", c.replaced}};
    for (const auto& [file, mode] : expected) {
      struct stat st {};
      ASSERT_EQ(::stat((tmp / file).c_str(), &st), 0) << file;
      // `& 07777` drops the file-type bits of `st_mode`, leaving the permission and special bits.
      EXPECT_EQ(st.st_mode & 07777, mode) << file;
    }
  }
}

TEST(MmapDirectoryLock, ExcludesSecondHolderInProcessAndWaitsWhenBlocking) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  auto first = dir.take_lock(writer_lock_descriptor());
  ASSERT_TRUE(first);
  // The second take opens its own description, and flock conflicts between descriptions even
  // within one process, so it fails busy instead of waiting.
  auto second = dir.take_lock(writer_lock_descriptor());
  ASSERT_FALSE(second);
  EXPECT_EQ(
      VantrelError::lock_failure(second.error(), std::string(kWriterLockExplanation)).display(),
      "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using "
      "a regular directory, this means there is already an `IndexWriter` working on this "
      "`Directory`, in this process or in a different process.\")");
  first->reset();
  // Releasing the lock leaves the lock file on disk; only the flock is dropped.
  EXPECT_TRUE(tmp.exists(".vantrel-writer.lock"));
  EXPECT_TRUE(dir.take_lock(writer_lock_descriptor()));

  auto meta = dir.take_lock(meta_lock_descriptor());
  ASSERT_TRUE(meta);
  auto waiter =
      std::async(std::launch::async, [&] { return dir.take_lock(meta_lock_descriptor()); });
  // The meta lock waits: 200 ms without a result shows the second take is blocked, not failed.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  meta->reset();
  // Once the holder releases, the waiting take succeeds.
  EXPECT_TRUE(waiter.get().has_value());
}

TEST(MmapDirectoryLock, ExcludesAForkedChild) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  auto held = dir.take_lock(writer_lock_descriptor());
  ASSERT_TRUE(held);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens its own directory, so its take uses a new open file description that
    // conflicts with the parent's lock.
    auto child_dir = MmapDirectory::open(tmp.path());
    // The child inherits the parent's descriptor, but its own take opens a new description.
    auto r = child_dir->take_lock(writer_lock_descriptor());
    ::_exit(!r && r.error().kind == LockAcquireError::Kind::LockBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means the child saw LockBusy.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MmapDirectoryDescriptors, NoneIsInheritedAcrossExec) {
  TempDir tmp;
  auto dir = open_dir(tmp);
  auto lock = dir.take_lock(writer_lock_descriptor());
  auto writer = dir.open_writer("open-file");
  ASSERT_TRUE(lock && writer);

  // The listing is made by the executed program itself.
  FILE* p = ::popen("ls -l /proc/self/fd/ 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
  ::pclose(p);
  // "total" shows that `ls` actually ran and listed its descriptors.
  EXPECT_NE(listing.find("total"), std::string::npos) << listing;
  // `ls` lists the descriptors of the program `popen` executed; a descriptor of the lock or the
  // open file that survived exec would show as a link under the root.
  EXPECT_EQ(listing.find(dir.root().native()), std::string::npos) << listing;
}

}  // namespace
}  // namespace vantrel
