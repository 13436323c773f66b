// PDF text through poppler's document core. The document reads the file's bytes through a
// stream of our own that asks the stop request and the time budget every few bytes, and pages
// are drawn with an abort check that poppler asks every few operators: one page whose content
// inflates to a gigabyte, or draws the same form a million times, cannot hold the reader past
// its budget. The page text is what poppler's plain-text output gives with the physical layout.
//
// Laying a drawn page out (TextPage::coalesce) is one call of poppler that no abort check
// reaches, and it grows faster than the square of the page's words when each word is a block of
// its own (letters strewn at random angles, a grid of letters): seconds at a few thousand words,
// minutes at a few tens of thousands. So between drawing and layout the page's words are
// counted, and a page of more words than `kMaxLaidOutPdfPageWords`, or whose layout could outlast
// the time left, is not laid out: it is drawn once more in raw order, which skips the layout and
// gives its words in the order the page draws them. That drawing is asked like the first, so a
// stop request waits at most for the layout of a page under the ceiling (seconds on the costliest
// shapes: pdf_reader.h), and a file that runs out of time fails for its time as it would anywhere
// else.
#include "src/extract/pdf_reader.h"

#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <poppler-global.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/extract/file_bytes.h"

namespace folioscan {

namespace {

// poppler's global state, made once for the process; its complaints about damaged files go
// nowhere: extraction reports nothing itself.
void init_poppler() {
  static GlobalParamsIniter params([](ErrorCategory, Goffset, const char*) {});
}

// The limits as poppler's reading asks them. Once they say stop, they say it for good: the
// stream reads as ended and the abort check answers true, so every loop of poppler runs out.
class ReadWatch {
 public:
  explicit ReadWatch(const ExtractLimits& limits) : limits_(limits) {}

  // Counts one byte read; asks the limits every `kAskEvery` bytes. A byte of a compressed
  // stream can inflate to a kilobyte, hence often.
  bool go_on() {
    if (error_) return false;
    if (++reads_ % kAskEvery != 0) return true;
    return ask();
  }

  bool ask() {
    if (error_) return false;
    if (auto go = limits_.check_stop(); !go) error_ = go.error();
    return !error_;
  }

  bool stopped() const { return error_.has_value(); }
  const ExtractError& error() const { return *error_; }

  static bool abort_check(void* watch) { return !static_cast<ReadWatch*>(watch)->ask(); }

 private:
  static constexpr uint64_t kAskEvery = 16;

  const ExtractLimits& limits_;
  std::optional<ExtractError> error_;
  uint64_t reads_ = 0;
};

// The file's bytes in memory, read through the watch; every part of the document that poppler
// reads (its sub-streams, copies) shares it.
class WatchedMemStream final : public BaseMemStream<const char> {
 public:
  WatchedMemStream(const char* bytes, Goffset start, Goffset length, Object&& dict,
                   ReadWatch& watch)
      : BaseMemStream(bytes, start, length, std::move(dict)), watch_(watch) {}

  BaseStream* copy() override {
    return new WatchedMemStream(buf, getStart(), length, dict.copy(), watch_);
  }

  Stream* makeSubStream(Goffset start, bool limited, Goffset sub_length, Object&& dict) override {
    const Goffset end = getStart() + length;
    const Goffset size = !limited || start + sub_length > end ? end - start : sub_length;
    return new WatchedMemStream(buf, start, size, std::move(dict), watch_);
  }

  int getChar() override { return watch_.go_on() ? BaseMemStream::getChar() : EOF; }
  int lookChar() override { return watch_.stopped() ? EOF : BaseMemStream::lookChar(); }

 private:
  // Block reads would pass the watch by: every byte goes through getChar.
  bool hasGetChars() override { return false; }

  ReadWatch& watch_;
};

void append_text(void* text, const char* bytes, int length) {
  static_cast<std::string*>(text)->append(bytes, static_cast<std::size_t>(length));
}

// poppler keeps the words of the page being drawn in private members and offers no count of
// them before layout. An explicit instantiation may name private members (the language exempts
// it from access checks): these read the pointers to the members that hold the words. The words
// are counted and, on a page that is not laid out, taken out of their pools and freed; these
// members are otherwise only read. The members are those of the poppler headers this is built
// against, the same as the library it links.
template <class Member, typename Member::type kPointer>
struct MemberAccess {
  friend typename Member::type member_pointer(Member) { return kPointer; }
};
struct DevicePage {
  using type = TextPage* TextOutputDev::*;
  friend type member_pointer(DevicePage);
};
struct PageWordPools {
  using type = std::unique_ptr<TextPool> (TextPage::*)[4];
  friend type member_pointer(PageWordPools);
};
struct PoolFirstBase {
  using type = int TextPool::*;
  friend type member_pointer(PoolFirstBase);
};
struct PoolLastBase {
  using type = int TextPool::*;
  friend type member_pointer(PoolLastBase);
};
template struct MemberAccess<DevicePage, &TextOutputDev::text>;
template struct MemberAccess<PageWordPools, &TextPage::pools>;
template struct MemberAccess<PoolFirstBase, &TextPool::minBaseIdx>;
template struct MemberAccess<PoolLastBase, &TextPool::maxBaseIdx>;

// The words are freed here through the pools' lists, whose bands hold plain pointers to their
// words: poppler 22.12 keeps a band as the pointer to its first word, 25.03 as the pointers to
// its first and last, and each word points to the next. Were any of them an owning pointer in
// some poppler, unhooking a list or freeing its words here would free them twice: such a poppler
// must fail to build.
using WordLink = TextWord*;
template <class Pool>
constexpr bool kPlainWordBands = false;
template <>
constexpr bool kPlainWordBands<WordLink * TextPool::*> = true;
template <class Band>
constexpr bool kPlainWordBands<std::vector<Band> TextPool::*> =
    std::conjunction_v<std::is_same<decltype(Band::head), WordLink>,
                       std::is_same<decltype(Band::tail), WordLink>>;
template <class Pool, class NextWord>
struct RawWordLists {
  static_assert(kPlainWordBands<Pool>,
                "poppler's word pools no longer hold plain TextWord* lists: see walk_page_words");
  static_assert(std::is_same_v<NextWord, WordLink TextWord::*>,
                "poppler's words no longer link by a plain TextWord*: see walk_page_words");
};
template struct RawWordLists<decltype(&TextPool::pool), decltype(&TextWord::next)>;

enum class WordWalk { kCount, kFree };

// Walks the words of a drawn page, as layout will take them: one pool per rotation, one list per
// baseline band. Counts them and, with `WordWalk::kFree`, takes each list out of its pool and
// frees its words. Layout moves every word out of the pools into its blocks; a page cleared with
// words still in its pools frees them all with poppler 22.12 but only the first word of each
// baseline band with 25.03 (its pools free the heads of their lists alone), so the words of a
// page left unlaid would leak there. Unhooked from the pools and freed here, they are freed once
// with either.
std::size_t walk_page_words(TextPage& page, WordWalk walk) {
  std::size_t words = 0;
  for (const std::unique_ptr<TextPool>& pool : page.*member_pointer(PageWordPools{})) {
    const int last = (*pool).*member_pointer(PoolLastBase{});
    for (int base = (*pool).*member_pointer(PoolFirstBase{}); base <= last; ++base) {
      const TextWord* word = pool->getPool(base);
      if (walk == WordWalk::kFree) pool->setPool(base, nullptr);
      while (word != nullptr) {
        const TextWord* next = word->getNext();
        ++words;
        if (walk == WordWalk::kFree) delete word;
        word = next;
      }
    }
  }
  return words;
}

// The words of a drawn page. The last word is closed first (poppler's own end of page finds it
// closed).
std::size_t count_page_words(TextPage& page) {
  page.endPage();
  return walk_page_words(page, WordWalk::kCount);
}

// Frees the words of a drawn page that is not laid out.
void free_page_words(TextPage& page) { walk_page_words(page, WordWalk::kFree); }

// The longest layout a page of `words` words can take, with room for a slower machine. Measured
// on an x86 server core (bench/pdf_layout_bench), words^2.5 times 1e-9 s, a little more on a
// busy machine, bounds every shape tried from 2,000 to 30,000 words (letters strewn at random
// angles, rotated words, grids, stacked words; plain text is hundreds of times cheaper); the
// model takes 1.2e-9 s, and three times that leaves a slower machine its margin: about 10 s for
// a page at the ceiling.
std::chrono::duration<double> worst_layout_time(std::size_t words) {
  constexpr double kSecondsPerWordPower = 1.2e-9;
  constexpr double kMargin = 3;
  return std::chrono::duration<double>(kMargin * kSecondsPerWordPower *
                                       std::pow(static_cast<double>(words), 2.5));
}

// Plain-text output of one page into a string. A page cut short by the watch is not laid out:
// its text is thrown away, and laying out what was gathered could take long of its own. Nor is
// a page of too many words, or whose layout could outlast the time left: it gives no text, and
// the caller draws it again in raw order.
class PageTextOutput final : public TextOutputDev {
 public:
  PageTextOutput(std::string& text, ReadWatch& watch, const ExtractLimits& limits)
      : TextOutputDev(&append_text, &text, /*physLayoutA=*/true, /*fixedPitchA=*/0,
                      /*rawOrderA=*/false),
        watch_(watch),
        limits_(limits) {}

  void endPage() override {
    TextPage& page = *(this->*member_pointer(DevicePage{}));
    if (!watch_.ask()) {
      free_page_words(page);
      return;
    }
    const std::size_t words = count_page_words(page);
    if (words > kMaxLaidOutPdfPageWords || !limits_.has_time_for(worst_layout_time(words))) {
      free_page_words(page);
      declined_ = true;
      return;
    }
    TextOutputDev::endPage();
  }

  // Whether the page was drawn but not laid out.
  bool declined() const { return declined_; }

 private:
  ReadWatch& watch_;
  const ExtractLimits& limits_;
  bool declined_ = false;
};

}  // namespace

ExtractResult<std::string> extract_pdf_text(const std::filesystem::path& path,
                                            ExtractLimits& limits) {
  auto fail = [](std::string text) { return tl::unexpected(ExtractError::msg(std::move(text))); };
  init_poppler();
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(ExtractError::msg(bytes.error().message));
  if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("file too large for the PDF reader");
  }
  ReadWatch watch(limits);
  auto cut_short = [&] { return tl::unexpected(watch.error()); };
  // The document reads from `bytes` for its whole life and asks `watch`: both outlive it.
  auto document = std::make_unique<PDFDoc>(
      new WatchedMemStream(bytes->data(), 0, static_cast<Goffset>(bytes->size()), Object(objNull),
                           watch),
      GooString(""), GooString(""));
  if (watch.stopped()) return cut_short();
  if (!document->isOk()) {
    if (document->getErrorCode() == errEncrypted) {
      return fail("the PDF document is encrypted and needs a password");
    }
    return fail("not a readable PDF document");
  }
  std::string text;
  const int pages = document->getNumPages();
  int read = 0;
  for (int i = 0; i < pages; ++i) {
    if (!watch.ask()) return cut_short();
    if (document->getPage(i + 1) == nullptr) continue;  // a damaged page costs its own text only
    std::string page_text;
    auto draw = [&](TextOutputDev& output) {
      document->displayPage(&output, i + 1, 72, 72, 0, /*useMediaBox=*/false, /*crop=*/true,
                            /*printing=*/false, &ReadWatch::abort_check, &watch);
    };
    bool declined = false;
    {
      PageTextOutput output(page_text, watch, limits);
      draw(output);
      declined = output.declined();
    }
    if (declined && watch.ask()) {
      // In raw order poppler skips the layout: the words come as the page draws them.
      TextOutputDev raw(&append_text, &page_text, /*physLayoutA=*/true, /*fixedPitchA=*/0,
                        /*rawOrderA=*/true);
      draw(raw);
    }
    // A page cut short gave a part of its text only; one whose layout ran past the budget is
    // as late as one whose drawing did.
    if (!watch.ask()) return cut_short();
    // Through poppler's own UTF-16 string, as its page text has always come: the text ends at
    // a NUL, and what is not UTF-8 gives no text.
    const poppler::byte_array utf8 = poppler::ustring::from_utf8(page_text.c_str()).to_utf8();
    const std::size_t separator = read > 0 ? 1 : 0;
    if (auto fits = limits.charge(separator + utf8.size()); !fits) {
      return tl::unexpected(fits.error());
    }
    if (separator) text.push_back('\n');
    text.append(utf8.data(), utf8.size());
    ++read;
  }
  if (pages > 0 && read == 0) return fail("no page of the PDF document can be read");
  return text;
}

}  // namespace folioscan
