// File discovery on real folders and real indexes: the walker's filters and limits, supported
// types, registered-folder choice, file stamps set with utimensat, and KnownStamps over segments
// with and without deletes.
#include "src/file_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/reader/index_reader.h"
#include "engine/reader/searcher.h"
#include "engine/schema/term.h"
#include "src/setup.h"
#include "src/test_temp_folder.h"

namespace folioscan {
namespace {

namespace fs = std::filesystem;

// Writes `size` copies of 'x', so a stamp's size field can be set exactly; the default gives a
// 3-byte file.
void write_file(const fs::path& path, size_t size = 3) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// Collects every walked entry as a path relative to `base`, with `base` itself shown as "."; the
// callback always continues, so the list holds candidates, folders and links alike.
std::vector<std::string> walk_names(const fs::path& root, const fs::path& base) {
  std::vector<std::string> seen;
  walk_folder(root, [&](const WalkedEntry& e) {
    seen.push_back(e.path == base ? std::string(".") : e.path.lexically_relative(base).native());
    return WalkStep::Continue;
  });
  return seen;
}

// The cases show the rule: only the text after the last dot counts (a.tar.gz fails), case does not
// matter (B.DOCX, Report.PDF), and something must come before that dot ("..txt" passes, "/r/.pdf"
// fails). An empty or absent extension fails, and so does an extension with a non-UTF-8 byte.
TEST(SupportedFile, FollowsTheExtensionRule) {
  struct Case {
    const char* path;
    bool supported;
  };
  const Case cases[] = {
      {"/r/B.DOCX", true},     {"/r/Report.PDF", true}, {"/r/..txt", true},
      {"/r/x.md", true},       {"/r/y.htm", true},      {"z.XLSX", true},
      {"/r/.hidden.md", true},  // a type rule only; the walker hides it
      {"/r/.pdf", false},      {"/r/notes.", false},    {"/r/a.tar.gz", false},
      {"/r/notes", false},     {"/r/..", false},        {"/", false},
      {"/r/a.txt\xFF", false},
  };
  // Streaming the path names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_supported_file(c.path), c.supported) << c.path;
}

// is_candidate joins the extension rule with the entry's type and name: only File entries count,
// and a dot-leading name is hidden only when the name is valid UTF-8.
TEST(SupportedFile, CandidateNeedsVisibleRegularSupportedFile) {
  using T = WalkedEntry::Type;
  EXPECT_TRUE(is_candidate({"/r/a.txt", T::File, "a.txt"}));
  EXPECT_FALSE(is_candidate({"/r/.hidden.md", T::File, ".hidden.md"}));
  EXPECT_FALSE(is_candidate({"/r/link.txt", T::Symlink, "link.txt"}));
  EXPECT_FALSE(is_candidate({"/r/dir.md", T::Directory, "dir.md"}));
  EXPECT_FALSE(is_candidate({"/r/notes", T::File, "notes"}));
  EXPECT_TRUE(is_candidate({"/r/.\xFF.md", T::File, ".\xFF.md"}));  // not UTF-8: never hidden
}

TEST(Walk, FiltersHiddenNamesAndNeverFollowsLinks) {
  TestTempFolder tmp;
  const fs::path root = tmp.path() / "case";
  fs::create_directories(root / "sub");
  fs::create_directories(root / ".git" / "objects");
  write_file(root / "a.txt");
  write_file(root / "B.DOCX");
  write_file(root / "notes");
  write_file(root / ".hidden.md");
  write_file(root / ".git" / "config.md");
  write_file(root / "sub" / "c.md");
  write_file(root / "\xFF.txt");
  write_file(root / ".\xFF.md");
  fs::create_symlink("a.txt", root / "link_file.txt");
  fs::create_symlink("sub", root / "link_dir");
  fs::create_symlink(".", root / "loop");

  // Entries come depth-first in byte order: sub/c.md follows sub directly, and the name led by
  // byte 0xFF sorts last. Links are listed as entries, but link_dir and loop are never entered,
  // and .hidden.md and the .git tree are absent.
  std::vector<std::string> expected = {".",        ".\xFF.md",      "B.DOCX",  "a.txt",
                                       "link_dir", "link_file.txt", "loop",    "notes",
                                       "sub",      "sub/c.md",      "\xFF.txt"};
  EXPECT_EQ(walk_names(root, root), expected);

  // Candidates are gathered by bare name, so c.md appears without its folder; links are never
  // candidates.
  std::vector<std::string> candidates;
  std::vector<std::string> links;
  walk_folder(root, [&](const WalkedEntry& e) {
    if (is_candidate(e)) candidates.push_back(e.name);
    if (e.type == WalkedEntry::Type::Symlink) links.push_back(e.name);
    return WalkStep::Continue;
  });
  EXPECT_EQ(candidates,
            (std::vector<std::string>{".\xFF.md", "B.DOCX", "a.txt", "c.md", "\xFF.txt"}));
  EXPECT_EQ(links, (std::vector<std::string>{"link_dir", "link_file.txt", "loop"}));

  // A registered folder with a hidden name yields nothing, with or without a trailing separator.
  EXPECT_TRUE(walk_names(root / ".git", root).empty());
  // Appending "/" leaves the path's last component empty; the walk still yields nothing for it.
  EXPECT_TRUE(walk_names(fs::path((root / ".git").native() + "/"), root).empty());
  // A root that is itself a link is resolved.
  fs::create_symlink(root, tmp.path() / "case-link");
  // Paths keep the link's own prefix rather than the resolved target, so names relative to
  // case-link equal the plain walk.
  EXPECT_EQ(walk_names(tmp.path() / "case-link", tmp.path() / "case-link"), expected);
  // A missing root yields nothing.
  EXPECT_TRUE(walk_names(tmp.path() / "gone", tmp.path()).empty());
}

// The root "." is the first visit, so Stop comes on b.md, the third visit; the walk then returns
// false with no further callbacks, while a walk that always continues returns true.
TEST(Walk, StopEndsTheWalkAtOnce) {
  TestTempFolder tmp;
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) write_file(tmp.path() / name);
  int visits = 0;
  bool completed = walk_folder(tmp.path(), [&](const WalkedEntry&) {
    return ++visits == 3 ? WalkStep::Stop : WalkStep::Continue;
  });
  EXPECT_FALSE(completed);
  EXPECT_EQ(visits, 3);
  EXPECT_TRUE(walk_folder(tmp.path(), [](const WalkedEntry&) { return WalkStep::Continue; }));
}

TEST(Walk, UnreadableFolderIsPassedOver) {
  TestTempFolder tmp;
  fs::create_directories(tmp.path() / "locked");
  write_file(tmp.path() / "locked" / "inside.md");
  write_file(tmp.path() / "z.md");
  // The root stays readable and traversable by others, so the unprivileged child below can walk
  // it; "locked" loses every permission, so it is reported but its file is never seen.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tmp.path() / "locked", fs::perms::none);
  auto walks_around_it = [&] {
    return walk_names(tmp.path(), tmp.path()) == std::vector<std::string>{".", "locked", "z.md"};
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(walks_around_it());
  } else {
    // Root reads every folder: walk as an unprivileged user in a forked child, which shares
    // this folder (so it is cleaned up here).
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
          ::_exit(walks_around_it() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Owner rights are restored so the temporary folder can delete the tree.
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
}

// Counts entries in /proc/self/fd, skipping "." and "..", and returns 0 when that folder cannot be
// opened. The descriptor opendir holds is counted in every call alike, so differences between
// calls cancel it out.
size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// Twelve nested levels, each holding one .md file: a walker that kept one handle per level would
// exceed the limit of ten. The test also requires that some handle was open during the walk and
// that all are closed at its end.
TEST(Walk, DeepTreesKeepAtMostTenHandlesOpen) {
  TestTempFolder tmp;
  fs::path dir = tmp.path();
  for (int level = 0; level < 12; ++level) {
    dir /= "d" + std::to_string(level);
    fs::create_directory(dir);
    write_file(dir / ("f" + std::to_string(level) + ".md"));
  }
  const size_t before = open_descriptors();
  size_t most = 0;
  size_t files = 0;
  walk_folder(tmp.path(), [&](const WalkedEntry& e) {
    most = std::max(most, open_descriptors());
    files += is_candidate(e);
    return WalkStep::Continue;
  });
  EXPECT_EQ(files, 12u);
  EXPECT_GT(most, before);
  EXPECT_LE(most - before, 10u);
  EXPECT_EQ(open_descriptors(), before);
}

// detail::walk_folder takes a hook that turns each folder's real identity into the one used for
// the ancestor check. Here "mirror" borrows the root's identity, so it is listed but not entered,
// and x.md never appears.
TEST(Walk, DirectoryThatIsItsOwnAncestorIsNotEntered) {
  TestTempFolder tmp;
  fs::create_directories(tmp.path() / "a" / "mirror");
  write_file(tmp.path() / "a" / "mirror" / "x.md");
  write_file(tmp.path() / "a" / "y.md");
  detail::DirIdentity root_identity;
  // "mirror" reports the identity of the root, as a bind mount of it would.
  auto hook = [&](const fs::path& dir, detail::DirIdentity real) {
    if (dir == tmp.path()) root_identity = real;
    return dir.filename() == "mirror" ? root_identity : real;
  };
  std::vector<std::string> seen;
  detail::walk_folder(
      tmp.path(),
      [&](const WalkedEntry& e) {
        seen.push_back(e.path.lexically_relative(tmp.path()).native());
        return WalkStep::Continue;
      },
      hook);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/mirror", "a/y.md"}));
}

// Roots match by whole path components: /data/casework is not under /data/case, and /dat matches
// nothing. The deepest matching root wins, and a path equal to a root belongs to that root.
TEST(FolderForPath, DeepestRootByComponents) {
  const std::vector<fs::path> roots = {"/data", "/data/case", "/data/cases", "/r/s", "/r"};
  struct Case {
    const char* path;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {"/data/case/a.pdf", fs::path("/data/case")},
      {"/data/cases/x/b.md", fs::path("/data/cases")},
      {"/data/casework/c.md", fs::path("/data")},
      {"/data/case", fs::path("/data/case")},
      {"/r/s/f.md", fs::path("/r/s")},
      {"/r/sx/f.md", fs::path("/r")},
      {"/elsewhere/f.md", std::nullopt},
      {"/dat", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_for_path(c.path, roots), c.root) << c.path;
  // folders_containing_path returns every root holding the path, in the order of the roots list:
  // /r/s before /r, /data before /data/cases. The invalid byte in the last case comes back
  // replaced, as the expected text shows.
  EXPECT_EQ(folders_containing_path("/r/s/f.md", roots), (std::vector<std::string>{"/r/s", "/r"}));
  EXPECT_EQ(folders_containing_path("/data/cases/b.md", roots),
            (std::vector<std::string>{"/data", "/data/cases"}));
  EXPECT_TRUE(folders_containing_path("/x", roots).empty());
  EXPECT_EQ(folders_containing_path("/r/\xFF/f.md", {"/r/\xFF"}),
            (std::vector<std::string>{"/r/\xEF\xBF\xBD"}));
}

// The stamp is seconds:nanoseconds:size:roots, with roots joined by newlines and nothing after the
// last colon when there are none. For example, 12 s, 500000000 ns and 2048 bytes under /r give
// "12:500000000:2048:/r".
TEST(FileSignature, FormatsMtimeSizeAndRoots) {
  TestTempFolder tmp;
  const fs::path file = tmp.path() / "f.md";
  struct Case {
    int64_t secs;
    long nanos;
    size_t size;
    std::vector<std::string> roots;
    std::string stamp;
  };
  const Case cases[] = {
      {12, 500'000'000, 2048, {"/r"}, "12:500000000:2048:/r"},
      {1'700'000'000, 0, 0, {"/r"}, "1700000000:0:0:/r"},
      {1, 1, 7, {"/r", "/r/s"}, "1:1:7:/r\n/r/s"},
      {5, 0, 1, {}, "5:0:1:"},
  };
  for (const auto& c : cases) {
    write_file(file, c.size);
    // Access and modification times get the same value; flag 0 makes utimensat follow links.
    const timespec times[2] = {{c.secs, c.nanos}, {c.secs, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_signature(file, c.roots), c.stamp);
  }
  // A file that cannot be read has the empty stamp.
  EXPECT_EQ(file_signature(tmp.path() / "missing.md", {"/r"}), "");
  // The term is path, a NUL, then the stamp: 7 + 1 + 8 = 16 bytes, so the length is given
  // explicitly to keep the NUL.
  EXPECT_EQ(file_stamp_term("/r/a.md", "1:0:2:/r"), std::string("/r/a.md\0"
                                                                "1:0:2:/r",
                                                                16));
}

TEST(FileSignature, TimesBefore1970GiveNoStamp) {
  TestTempFolder tmp;
  const fs::path file = tmp.path() / "old.md";
  write_file(file);
  const timespec times[2] = {{-5, 500'000'000}, {-5, 500'000'000}};
  struct stat st {};
  // The test is skipped when the file system rejects or clamps a negative time, since the stamp
  // rule would then go unchecked.
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
      st.st_mtim.tv_sec >= 0) {
    GTEST_SKIP() << "this file system keeps no times before 1970";
  }
  EXPECT_EQ(file_signature(file, {"/r"}), "");
}

// An index with the application's schema in a real folder.
class KnownStampsTest : public ::testing::Test {
 protected:
  // NoMergePolicy keeps each commit in its own segment, so the tests can count segments and place
  // deletes in a chosen one.
  void SetUp() override {
    schema_ = build_index_schema();
    auto index = vantrel::create_index_in_dir(tmp_.path(), schema_.schema);
    ASSERT_TRUE(index) << index.error().display();
    index_.emplace(std::move(*index));
    auto writer = vantrel::create_index_writer(*index_, 1, vantrel::kIndexWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    writer_.emplace(std::move(*writer));
    vantrel::set_merge_policy(*writer_, std::make_shared<vantrel::NoMergePolicy>());
  }

  void add(const std::string& path, const std::string& stamp) {
    vantrel::VantrelDocument doc;
    doc.add_text(schema_.fields.file_path, path);
    doc.add_text(schema_.fields.file_stamp, file_stamp_term(path, stamp));
    ASSERT_TRUE(vantrel::add_document_to_writer(*writer_, std::move(doc)));
  }
  // Stores a stamp term with no path field, to show how malformed terms are handled.
  void add_raw_stamp(const std::string& value) {
    vantrel::VantrelDocument doc;
    doc.add_text(schema_.fields.file_stamp, value);
    ASSERT_TRUE(vantrel::add_document_to_writer(*writer_, std::move(doc)));
  }
  // Deletes every document whose path term matches; the delete takes effect at the next commit.
  void remove(const std::string& path) {
    vantrel::delete_documents_by_term(
        *writer_, vantrel::term_from_field_text(schema_.fields.file_path, path));
  }
  void commit() { ASSERT_TRUE(vantrel::commit_index_writer(*writer_)); }

  // Builds a fresh reader on each call, so it sees the latest commit; on failure it records the
  // error and returns null.
  std::shared_ptr<const vantrel::Searcher> searcher() {
    auto reader = vantrel::build_index_reader(*index_);
    EXPECT_TRUE(reader);
    return reader ? vantrel::current_searcher(*reader) : nullptr;
  }

  TestTempFolder tmp_;
  IndexSchema schema_;
  std::optional<vantrel::Index> index_;
  std::optional<vantrel::IndexWriter> writer_;
};

TEST_F(KnownStampsTest, MapsLiveStampsAndDropsConflicts) {
  add("/r/a.md", "1:0:1:/r");
  add("/r/a.md", "1:0:1:/r");  // same stamp twice: kept
  add("/r/b.md", "1:0:1:/r");  // different stamps, across segments below: dropped
  add("/r/c.md", "1:0:1:/r");  // all its documents deleted: not counted
  add("/r/d.md", "2:0:1:/r");  // untouched, in a segment with deletes
  add("/r/e.md", "3:0:1:/r");  // replaced by a new stamp
  add("/r/f.md", "1:0:1:/r");
  add("/r/f.md", "2:0:1:/r");  // two stamps in one segment: dropped
  add_raw_stamp("no separator");
  add_raw_stamp(
      std::string("\0"
                  "1:0:1:/r",
                  9));  // empty path
  commit();
  remove("/r/c.md");
  remove("/r/e.md");
  add("/r/e.md", "4:0:1:/r");
  add("/r/b.md", "9:0:1:/r");
  commit();

  auto s = searcher();
  ASSERT_TRUE(s);
  // Two commits without merging give two segments.
  ASSERT_EQ(s->segment_readers().size(), 2u);
  auto stamps = build_known_stamps(*s, schema_.fields.file_stamp);
  ASSERT_TRUE(stamps) << stamps.error();
  // Expected outcome: a.md survives its duplicate, b.md is dropped for differing stamps 1 and 9,
  // and c.md leaves with its deletes. The old e.md stamp 3 is gone, leaving only 4. f.md's two
  // stamps drop it, and both raw terms are ignored.
  EXPECT_EQ(
      *stamps,
      (KnownStamps{{"/r/a.md", "1:0:1:/r"}, {"/r/d.md", "2:0:1:/r"}, {"/r/e.md", "4:0:1:/r"}}));
}

TEST_F(KnownStampsTest, LivenessOpensPostingsOnlyWhereDocumentsWereDeleted) {
  add("/r/kept.md", "1:0:1:/r");
  add("/r/gone.md", "1:0:1:/r");
  commit();
  // Views the text's bytes as the unsigned span that is_term_live takes.
  auto key = [](std::string_view text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  {
    auto s = searcher();
    ASSERT_TRUE(s);
    const auto& segment = *s->segment_readers()[0];
    auto inverted = segment.inverted_index(schema_.fields.file_path);
    ASSERT_TRUE(inverted);
    // No deletes: every term is live, even one the segment lacks.
    EXPECT_EQ(is_term_live(segment, **inverted, key("/r/other.md")), true);
  }
  remove("/r/gone.md");
  commit();
  auto s = searcher();
  ASSERT_TRUE(s);
  const auto& segment = *s->segment_readers()[0];
  // An alive bitset exists only once a delete is committed; its presence is what makes
  // is_term_live read postings.
  ASSERT_TRUE(segment.alive_bitset());
  auto inverted = segment.inverted_index(schema_.fields.file_path);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(is_term_live(segment, **inverted, key("/r/kept.md")), true);
  EXPECT_EQ(is_term_live(segment, **inverted, key("/r/gone.md")), false);
  // After deletes, a term absent from the segment has no live document and reads as not live.
  EXPECT_EQ(is_term_live(segment, **inverted, key("/r/other.md")), false);
}

}  // namespace
}  // namespace folioscan
