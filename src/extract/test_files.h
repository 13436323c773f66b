// Helpers for the extraction tests and benchmark: a real temporary folder, files written into
// it, and the committed fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioscan::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` inside the folder and returns the file's path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// A name among 2^`chunks` that share one value of the standard library's std::hash, as a file
// can choose them (the hash's seed is fixed): "pfx12345" and `chunks` blocks of 16 bytes, each one
// of two blocks the hash cannot tell apart, bit i of `pick` choosing block i. Only `pick` 0 is
// ASCII throughout; the others are not UTF-8.
std::string same_hash_name(int chunks, uint64_t pick);

// `words` words of English prose, as a text's words repeat: 500 common words in a fixed
// pseudo-random order, sentences opening with a capital and ending with a period, a comma now and
// then, a line break every 14 words. No markup characters.
std::string prose(std::size_t words);

std::filesystem::path fixture_path(const std::string& name);
std::string read_fixture(const std::string& name);

// A ZIP archive built in memory from name/content pairs; entries are stored unless
// `deflate` is set.
std::string make_zip(std::initializer_list<std::pair<std::string, std::string>> entries,
                     bool deflate = false);
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     bool deflate = false);

// `zip`, as make_zip writes it (no comment), in zip64 form: its classic end record says only
// "see the zip64 record", which holds the counts, the directory's size and its offset.
std::string in_zip64_form(const std::string& zip);
// `zip` (no comment) with a comment that quotes an end record of `entries` entries.
std::string with_quoting_comment(const std::string& zip, uint64_t entries);

// A PDF file of the given objects (object n is objects[n - 1], the catalog first) with its
// cross-reference table and trailer.
std::string make_pdf_from_objects(const std::vector<std::string>& objects);
// A PDF of one page of `width` x `height` points whose content stream is `content` (in font F1,
// Helvetica), uncompressed; or of `pages` such pages that all draw that one stream.
std::string text_page_pdf(const std::string& content, int width, int height, int pages = 1);

}  // namespace folioscan::testing
