// The start tags of a web page weighed before it is parsed. libxml2 2.9 gathers every attribute
// of a start tag before it reports the tag, and compares each new attribute name with every
// earlier one of the tag, byte by byte up to the first difference: a tag of n names costs it
// about c * n^2 with no event, and so no look at the stop request, in between, and a page of one
// such tag could hold the parse for hours, and a page of many tags each a little lighter just
// as long. The page is read once as the parser would find its start tags, and every tag is
// weighed, so that the reader can decline a page it could not read in the time left.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace folioscan {

struct StartTagWeight {
  std::size_t attributes = 0;    // an upper bound on the names the parser reads in the tag
  std::size_t longest_name = 0;  // the longest of them, in bytes (at most 100)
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
// space, is a blank). One pass, nothing allocated.
StartTagWeights weigh_start_tags(std::string_view page);

// The heaviest start tag a page of `page_size` bytes could hold at all: no more names than
// bytes, none longer than the parser reads at once. As the time of a tag grows with the square
// of its names, this bound also bounds the sum over all the tags of such a page: a page whose
// bound fits in the time left need not be scanned.
StartTagWeight heaviest_start_tag_within(std::size_t page_size);

// The longest the parser can take over `tag`, with room for a slower machine.
std::chrono::duration<double> worst_start_tag_time(const StartTagWeight& tag);

// The longest one start tag may hold the parser, whatever the time left: a stop request asked
// meanwhile waits for the tag, so a heavier one is not read at all. Real pages' tags have a few
// attributes and take microseconds.
inline constexpr std::chrono::duration<double> kMostStartTagTime{1.0};

}  // namespace folioscan
