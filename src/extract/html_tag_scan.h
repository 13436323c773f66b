// The start tags of a web page weighed before it is parsed. libxml2 2.9 gathers every attribute
// of a start tag before it reports the tag, and compares each attribute name it reads with the
// names of the tag it has kept, in order, byte by byte up to the first difference, until one is
// the same: a repeated name is then reported as a mistake and dropped, a new one kept. A tag of
// n distinct names costs it about c * n^2 / 2 with no event, and so no look at the stop request,
// in between, and a page of one such tag could hold the parse for hours, and a page of many tags
// each a little lighter just as long; a tag of n names of which only k are distinct (the words
// of a text after a stray '<') costs at most c * n * k. The page is read once as the parser would
// find its start tags, and every tag is weighed, so that the reader can decline a page it could
// not read in the time left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace folioscan {

struct StartTagWeight {
  std::size_t attributes = 0;     // an upper bound on the names the parser reads in the tag
  std::size_t kept = 0;           // an upper bound on the distinct ones, which it keeps
  std::uint64_t comparisons = 0;  // an upper bound on its comparisons of two names
  std::size_t longest_name = 0;   // the longest of them, in bytes (at most 100)
};

// The start tags of a page, weighed together.
struct StartTagWeights {
  StartTagWeight heaviest;
  std::size_t tags = 0;                   // the start tags with an attribute
  std::size_t attributes = 0;             // the names the parser reads in them, in all
  std::chrono::duration<double> time{0};  // worst_start_tag_time summed over every start tag
};

// The start tags of `page`, read as libxml2 2.9.14 reads its markup (comments, the raw text of
// script and style and other declarations are no tags; a NUL, which the reader turns into a
// space, is a blank). One pass. The names a tag keeps are looked up as the parser compares them,
// in a few slots and, past a few, in an ordered set (the names are the page's own: a hash table
// would let it choose collisions); once a tag is surely too heavy to read at once (by about
// 18,000 kept names at most), its further names are counted as new without being looked up, so
// the set never grows past that however large the tag.
StartTagWeights weigh_start_tags(std::string_view page);

// The heaviest start tag a page of `page_size` bytes could hold at all: no more names than
// bytes, all distinct, none longer than the parser reads at once. As the time of a tag grows with
// the square of its names at most, this bound also bounds the sum over all the tags of such a
// page: a page whose bound fits in the time left need not be scanned.
StartTagWeight heaviest_start_tag_within(std::size_t page_size);

// The longest the parser can take over `tag`, with room for a slower machine.
std::chrono::duration<double> worst_start_tag_time(const StartTagWeight& tag);

// The longest one start tag may hold the parser, whatever the time left: a stop request asked
// meanwhile waits for the tag, so a heavier one is not read at all. Real pages' tags have a few
// attributes and take microseconds.
inline constexpr std::chrono::duration<double> kMostStartTagTime{1.0};

}  // namespace folioscan
