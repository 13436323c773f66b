// The start-tag scan of a web page: libxml2 2.9.14's reading of markup, reduced to finding where
// start tags begin and end, and how many attribute names the parser reads and keeps in each.
#include "src/extract/html_tag_scan.h"

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "engine/common/utf8.h"

namespace folioscan {

namespace {

// The parser's own character classes and name reading: a name is at most 100 bytes, the rest
// is left for the next read (as another attribute name, in a tag).
constexpr std::ptrdiff_t kLongestHtmlName = 100;
// The parser stops a tag at a NUL (and reads no further in most places): the reader replaces
// each by a space before the parse, and so a NUL is a blank here, and nothing ends at one.
bool is_blank(xmlChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0; }
bool is_ascii_letter(xmlChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_html_name_start(xmlChar c) {
  return is_ascii_letter(c) || c == '_' || c == ':' || c == '.';
}
bool is_html_name_char(xmlChar c) {
  return is_html_name_start(c) || (c >= '0' && c <= '9') || c == '-';
}
xmlChar lower(xmlChar c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Whether the bytes at `at` start with `word` in any case.
bool starts_with_nocase(const xmlChar* at, const xmlChar* end, std::string_view word) {
  if (end - at < static_cast<std::ptrdiff_t>(word.size())) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(at[i]) != static_cast<xmlChar>(word[i])) return false;
  }
  return true;
}

// The parser keeps names in lower case, each once (it looks them up in its dictionary): two names
// read are the same to it when they are the same in lower case.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<xmlChar>(a[i])) != lower(static_cast<xmlChar>(b[i]))) return false;
  }
  return true;
}
struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const xmlChar x = lower(static_cast<xmlChar>(a[i]));
      const xmlChar y = lower(static_cast<xmlChar>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// The attribute names of one start tag the parser keeps, in the order it keeps them, as views
// into the page. A name read is compared with each kept one in turn until the same one. The
// first few are looked for in place, and first: most tags have no more, and they are the ones
// the parser finds again the soonest, so a tag of millions of names that is still read repeats
// them mostly. The others are put in order (see weigh_start_tags).
class KeptNames {
 public:
  void clear() {
    few_size_ = 0;
    more_.clear();
  }
  // Where `name` stands among the kept names, counted from 1; 0 when it is new, and is kept.
  std::size_t find_or_keep(std::string_view name) {
    for (std::size_t i = 0; i < few_size_; ++i) {
      if (same_name(few_[i], name)) return i + 1;
    }
    if (few_size_ < few_.size()) {
      few_[few_size_++] = name;
      return 0;
    }
    const auto [at, kept] = more_.try_emplace(name, few_.size() + more_.size());
    return kept ? 0 : at->second + 1;
  }

 private:
  std::array<std::string_view, 16> few_;
  std::size_t few_size_ = 0;
  std::map<std::string_view, std::size_t, NameLess> more_;
};

// The page read once, start to end, as the parser moves through it, building nothing but the
// names kept in the tag at hand: only the start tags are weighed.
class StartTagScan {
 public:
  explicit StartTagScan(std::string_view page)
      : at_(reinterpret_cast<const xmlChar*>(page.data())), end_(at_ + page.size()) {}

  StartTagWeights weigh() {
    while (at_ < end_) {
      if (raw_.empty()) {
        content();
      } else {
        raw_text();
      }
    }
    return weights_;
  }

 private:
  // Markup outside script and style: only a '<' can start anything that is not text.
  void content() {
    const void* open = std::memchr(at_, '<', static_cast<std::size_t>(end_ - at_));
    if (!open) {
      at_ = end_;
      return;
    }
    at_ = static_cast<const xmlChar*>(open);
    const xmlChar next = at_ + 1 < end_ ? at_[1] : 0;
    if (next == '/') {
      end_tag();
    } else if (next == '!') {
      if (starts_with_nocase(at_ + 2, end_, "doctype")) {
        doctype();
      } else if (end_ - at_ >= 4 && at_[2] == '-' && at_[3] == '-') {
        comment();
      } else {
        // Any other declaration is hidden up to its '>' (see markup_declaration_end).
        past(find(at_ + 2, '>'));
      }
    } else if (next == '?') {
      // A processing instruction runs to its '>'; without a name the parser drops the `<?` and
      // reads on after it.
      if (starts_instruction_name(at_ + 2)) {
        past(find(at_ + 2, '>'));
      } else {
        at_ += 2;
      }
    } else if (is_ascii_letter(next)) {
      start_tag();
    } else {
      ++at_;
    }
  }

  // The text of script or style, up to an end tag whose name starts with the element's. Where
  // the parser looks at the markup itself (at the start of the text, and after an end tag), an
  // end tag of an element that may be open, or a start tag that closes the element, ends it.
  void raw_text() {
    if (at_ + 1 < end_ && at_[0] == '<' && at_[1] == '/') {
      const xmlChar* name = at_ + 2;
      if (name < end_ && is_html_name_start(*name)) {
        // Which elements are open is not followed here: any end tag is taken to close it.
        raw_ = {};
      }
      return end_tag();
    }
    if (at_ + 1 < end_ && at_[0] == '<' &&
        (is_ascii_letter(at_[1]) || at_[1] == '_' || at_[1] == ':')) {
      const std::string_view name = name_at(at_ + 1);
      if ((raw_ == "script" && name == "noscript") ||
          (raw_ == "style" && (name == "body" || name == "frameset"))) {
        raw_ = {};
        return;
      }
    }
    const xmlChar* p = at_ + 1;
    while (true) {
      p = find(p, '<');
      if (p == end_ || (end_ - p > 1 && p[1] == '/' && starts_with_nocase(p + 2, end_, raw_))) {
        break;
      }
      ++p;
    }
    at_ = p;
  }

  // `</`, a name, anything up to the next '>'. With no name, the `</` is text.
  void end_tag() {
    const xmlChar* p = at_ + 2;
    if (p == end_ || !is_html_name_start(*p)) {
      at_ = p;
      return;
    }
    p = find(p, '>');
    past(p);
  }

  // `<!DOCTYPE`, a name, an optional external identifier whose quoted literals may hold '>',
  // then anything up to the next '>'.
  void doctype() {
    const xmlChar* p = at_ + 9;
    skip_blanks(p);
    while (p < end_ && (is_html_name_char(*p) || *p >= 0x80)) ++p;
    skip_blanks(p);
    const bool system = starts_with_nocase(p, end_, "system");
    if (system || starts_with_nocase(p, end_, "public")) {
      p += 6;
      skip_blanks(p);
      literal(p);
      if (!system) {
        skip_blanks(p);
        literal(p);
      }
    }
    p = find(p, '>');
    past(p);
  }

  // `<!--` up to the first `-->` or `--!>` after it, or the end of the page.
  void comment() {
    const xmlChar* p = at_ + 4;
    while (true) {
      p = find(p, '-');
      if (end_ - p < 3) {
        at_ = end_;
        return;
      }
      if (p[1] == '-' && (p[2] == '>' || (p[2] == '!' && end_ - p >= 4 && p[3] == '>'))) {
        at_ = p + (p[2] == '>' ? 3 : 4);
        return;
      }
      ++p;
    }
  }

  // A start tag as htmlParseStartTag reads it, each attribute counted.
  void start_tag() {
    const xmlChar* p = at_ + 1;
    const std::string_view name = name_at(p);
    p += name_length_;
    StartTagWeight tag;
    kept_.clear();
    looked_up_ = true;
    while (true) {
      skip_blanks(p);
      if (p == end_ || *p == '>' || closes_empty(p)) break;
      if (is_html_name_start(*p)) {
        const xmlChar* const start = p;
        while (p < end_ && p - start < kLongestHtmlName && is_html_name_char(*p)) ++p;
        weigh_name(tag, std::string_view(reinterpret_cast<const char*>(start),
                                         static_cast<std::size_t>(p - start)));
        skip_blanks(p);
        if (p < end_ && *p == '=') {
          ++p;
          skip_blanks(p);
          if (p < end_ && (*p == '"' || *p == '\'')) {
            literal(p);
          } else {
            while (p < end_ && *p != '>' && !is_blank(*p)) ++p;
          }
        }
      } else {
        // Not a name: dropped up to the next blank or the tag's end.
        while (p < end_ && *p != '>' && !is_blank(*p) && !closes_empty(p)) ++p;
      }
    }
    const std::chrono::duration<double> time = worst_start_tag_time(tag);
    weights_.time += time;
    if (tag.attributes > 0) {
      ++weights_.tags;
      weights_.attributes += tag.attributes;
    }
    if (time > worst_start_tag_time(weights_.heaviest)) weights_.heaviest = tag;
    if (p < end_ && *p == '>') {
      if (name == "script" || name == "style") raw_ = name == "script" ? "script" : "style";
      ++p;
    } else if (p < end_ && closes_empty(p)) {
      p += 2;
    }
    at_ = p;
  }

  // An attribute name of `tag` read: the parser compares it with the names it has kept, one by
  // one, until the same (then it drops it) or past the last (then it keeps it). Once the tag is
  // surely too heavy to read at once, whatever follows, the names are no longer looked up: each
  // is counted as new, which only adds weight to it.
  void weigh_name(StartTagWeight& tag, std::string_view name) {
    ++tag.attributes;
    tag.longest_name = std::max(tag.longest_name, name.size());
    if (const std::size_t same = looked_up_ ? kept_.find_or_keep(name) : 0; same > 0) {
      tag.comparisons += same;
    } else {
      tag.comparisons += tag.kept;
      ++tag.kept;
    }
    if (looked_up_ && worst_start_tag_time(tag) > kMostStartTagTime) {
      looked_up_ = false;
      kept_.clear();
    }
  }

  // The lower-case name at `p` as the parser reads it (empty when there is none), its length in
  // `name_length_`; it is only compared with short names, so a longer one is cut.
  std::string_view name_at(const xmlChar* p) {
    std::size_t length = 0;
    while (p + length < end_ && static_cast<std::ptrdiff_t>(length) < kLongestHtmlName &&
           is_html_name_char(p[length])) {
      if (length < sizeof name_) name_[length] = static_cast<char>(lower(p[length]));
      ++length;
    }
    name_length_ = length;
    return std::string_view(name_, std::min(length, sizeof name_));
  }

  // Whether a name starts at `p` as the parser reads a processing instruction's: an ASCII
  // letter, '_' or ':', or a character the library's own tables call a letter (a no-break space
  // or a euro sign is none). An ASCII name that runs to the end of the page is none either.
  bool starts_instruction_name(const xmlChar* p) const {
    if (p == end_) return false;
    if (*p < 0x80) {
      if (!is_ascii_letter(*p) && *p != '_' && *p != ':') return false;
      while (p < end_ && is_html_name_char(*p)) ++p;
      return p < end_;
    }
    // The page is valid UTF-8 (checked before the scan).
    const std::string_view rest(reinterpret_cast<const char*>(p),
                                static_cast<std::size_t>(end_ - p));
    const vantrel::utf8::Decoded c = vantrel::utf8::decode(rest, 0);
    return c.valid && (xmlIsBaseChar(c.code_point) || xmlIsIdeographic(c.code_point));
  }

  // A quoted value or literal: up to its closing quote (passed).
  void literal(const xmlChar*& p) {
    if (p == end_ || (*p != '"' && *p != '\'')) return;
    const xmlChar quote = *p++;
    p = find(p, quote);
    if (p < end_) ++p;
  }

  bool closes_empty(const xmlChar* p) const { return *p == '/' && end_ - p > 1 && p[1] == '>'; }
  void skip_blanks(const xmlChar*& p) const {
    while (p < end_ && is_blank(*p)) ++p;
  }
  const xmlChar* find(const xmlChar* from, xmlChar c) const {
    if (from >= end_) return end_;
    const void* found = std::memchr(from, c, static_cast<std::size_t>(end_ - from));
    return found ? static_cast<const xmlChar*>(found) : end_;
  }
  // Moves past the '>' at `p`, or to `p` when it is the end of the page.
  void past(const xmlChar* p) { at_ = p < end_ && *p == '>' ? p + 1 : p; }

  const xmlChar* at_;
  const xmlChar* const end_;
  std::string_view raw_;  // "script" or "style" inside its raw text
  char name_[16];
  std::size_t name_length_ = 0;
  StartTagWeights weights_;
  // The names kept in the tag being read, and whether they are still looked up.
  KeptNames kept_;
  bool looked_up_ = true;
};

}  // namespace

StartTagWeights weigh_start_tags(std::string_view page) { return StartTagScan(page).weigh(); }

StartTagWeight heaviest_start_tag_within(std::size_t page_size) {
  // n names, all distinct, compared n (n - 1) / 2 times (n * n fits 64 bits up to 2^32 names).
  const std::uint64_t n = page_size;
  const std::uint64_t pairs = n <= (std::uint64_t{1} << 32)
                                  ? (n == 0 ? 0 : n * (n - 1) / 2)
                                  : std::numeric_limits<std::uint64_t>::max();
  return {page_size, page_size, pairs,
          std::min(page_size, static_cast<std::size_t>(kLongestHtmlName))};
}

// Measured with the parser alone on an x86 server core beside other builds (extract_bench's
// BM_TagOfNames, BM_TagOfRepeats and BM_RepeatsOfTheLastName time the reader): a comparison of
// two names costs it 1.9e-9 to 3.2e-9 s for names of 5 bytes (40,000 distinct ones: 8e8
// comparisons, 1.5 to 2.5 s), 3e-8 to 6e-8 s for names of 100 bytes that share 96 (10,000
// distinct ones: 5e7 comparisons, 1.7 to 1.9 s; 3,800: 7e6, 0.23 to 0.44 s), and as much when
// the last of 1,000 such names is repeated 40,000 times (4e7 comparisons, 1.3 to 1.75 s).
// 1.6e-9 s plus 4.2e-10 s per byte of the longest name, three times over, bounds them all with
// room for a slower or busier machine. Within kMostStartTagTime a tag of about 13,000 distinct
// names of 5 bytes or 3,900 of 100 is still read. A repeat costs only the comparisons up to its
// first place (and a reported mistake, an event): 16,000 words of prose after a stray '<', 915 of
// them distinct, are 4.7e6 comparisons, weighed 0.08 s, read in 0.02 s; one name 20,000 times is
// read in 0.004 s. Real pages have a few names in a tag.
std::chrono::duration<double> worst_start_tag_time(const StartTagWeight& tag) {
  constexpr double kSecondsPerComparison = 1.6e-9;
  constexpr double kSecondsPerComparisonPerNameByte = 4.2e-10;
  constexpr double kMargin = 3;
  return std::chrono::duration<double>(
      kMargin * static_cast<double>(tag.comparisons) *
      (kSecondsPerComparison +
       kSecondsPerComparisonPerNameByte * static_cast<double>(tag.longest_name)));
}

}  // namespace folioscan
