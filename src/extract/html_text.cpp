// Plain text of a web page through libxml2's HTML parser with callbacks of our own: no tree is
// built. The page is parsed whole, at once, as libxml2 2.9's push parser drops the rest
// of a page after its end tag, and after an end tag of script or style cut between two pieces.
#include "src/extract/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/utf8.h"
#include "engine/common/whitespace.h"
#include "src/extract/html_tag_scan.h"

namespace folioscan {

namespace {

// Elements that a browser lays out as blocks or lines of their own (and the line break): their
// edges separate words. Sorted, as the parser hands out names in lower case.
constexpr std::string_view kBlockElements[] = {
    "address",  "article",  "aside",      "blockquote", "body",      "br",       "caption",
    "center",   "dd",       "details",    "dialog",     "dir",       "div",      "dl",
    "dt",       "fieldset", "figcaption", "figure",     "footer",    "form",     "frame",
    "frameset", "h1",       "h2",         "h3",         "h4",        "h5",       "h6",
    "head",     "header",   "hgroup",     "hr",         "html",      "iframe",   "legend",
    "li",       "listing",  "main",       "menu",       "nav",       "noframes", "noscript",
    "ol",       "optgroup", "option",     "p",          "plaintext", "pre",      "section",
    "select",   "summary",  "table",      "tbody",      "td",        "textarea", "tfoot",
    "th",       "thead",    "title",      "tr",         "ul",        "xmp"};

// Elements whose content a browser does not show as text.
constexpr std::string_view kHiddenElements[] = {"script", "style", "template"};

enum class Layout : uint8_t { kInline, kBlock, kHidden };

Layout layout_of(std::string_view name) {
  if (std::find(std::begin(kHiddenElements), std::end(kHiddenElements), name) !=
      std::end(kHiddenElements)) {
    return Layout::kHidden;
  }
  return std::binary_search(std::begin(kBlockElements), std::end(kBlockElements), name)
             ? Layout::kBlock
             : Layout::kInline;
}

std::string_view as_view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The layout of element names by the name's address. Within one parse the parser hands out each
// name as one string of its dictionary (or one literal for the elements it implies), so a name
// is looked up once and then found by its address.
class LayoutCache {
 public:
  Layout operator()(const xmlChar* name) {
    Slot& slot = slots_[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15u) >> 56];
    if (slot.name != name) slot = {name, layout_of(as_view(name))};
    return slot.layout;
  }

 private:
  struct Slot {
    const xmlChar* name = nullptr;
    Layout layout = Layout::kInline;
  };
  Slot slots_[256];
};

std::string_view as_view(const xmlChar* text, int length) {
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// What the parser's callbacks build: the joined text, and how deep the walk is inside an element
// whose content is hidden (0: outside).
class ShownText {
 public:
  void reserve(std::size_t capacity) { text_.reserve(capacity); }
  // Names are looked up by their text, not their address (for a parser not known to keep one
  // address per name).
  void look_up_names_by_text() { names_by_address_ = false; }

  void start(const xmlChar* name) {
    if (hidden_depth_ > 0) {
      ++hidden_depth_;
      return;
    }
    const Layout layout = name_layout(name);
    if (layout == Layout::kHidden) {
      hidden_depth_ = 1;
    } else if (layout == Layout::kBlock) {
      separate();
    }
  }
  void end(const xmlChar* name) {
    if (hidden_depth_ > 0) {
      --hidden_depth_;
    } else if (name_layout(name) == Layout::kBlock) {
      separate();
    }
  }
  void characters(std::string_view text) {
    if (hidden_depth_ == 0) append_joined(text_, text, pending_space_);
  }

  std::size_t size() const { return text_.size(); }
  std::string take() { return std::move(text_); }

 private:
  void separate() { pending_space_ = !text_.empty(); }
  Layout name_layout(const xmlChar* name) {
    return names_by_address_ ? layouts_(name) : layout_of(as_view(name));
  }

  std::string text_;
  bool pending_space_ = false;
  std::size_t hidden_depth_ = 0;
  bool names_by_address_ = true;
  LayoutCache layouts_;
};

// The most page taken at once past the parser, so that the stop request is still looked at in a
// page of such runs.
constexpr std::ptrdiff_t kMostTaken = std::ptrdiff_t{64} << 10;

bool is_name_start(xmlChar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool is_name_char(xmlChar c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool is_hex_digit(xmlChar c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the parser knows `name` as a named reference: its own (linear) table, asked once per
// name.
class KnownEntities {
 public:
  bool operator()(std::string_view name) {
    if (name == last_) return last_known_;
    bool known;
    if (const auto it = seen_.find(name); it != seen_.end()) {
      known = it->second;
    } else {
      const std::string key(name);
      known = htmlEntityLookup(BAD_CAST key.c_str()) != nullptr;
      // A page of endless distinct names is still answered, without growing the memo.
      if (seen_.size() < kMostRemembered) seen_.emplace(key, known);
    }
    last_.assign(name);
    last_known_ = known;
    return known;
  }

 private:
  static constexpr std::size_t kMostRemembered = 4096;
  // Ordered, as the names are the page's own: a hash table would let it choose collisions.
  std::map<std::string, bool, std::less<>> seen_;
  std::string last_;
  bool last_known_ = false;
};

// How long the character reference at `at` is when libxml2 2.9 reads it as no character at all:
// `&#` or `&#x` with no digit, and the ';' that may follow, which it passes; 0 when it is
// anything else, or when it reaches the end of the page, which the parser treats apart.
std::ptrdiff_t empty_char_ref(const xmlChar* at, const xmlChar* end) {
  if (end - at < 3 || at[0] != '&' || at[1] != '#') return 0;
  std::ptrdiff_t length = 2;
  if (at[2] == 'x' || at[2] == 'X') {
    if (end - at < 4 || is_hex_digit(at[3])) return 0;
    length = 3;
  } else if (at[2] >= '0' && at[2] <= '9') {
    return 0;
  }
  if (at[length] == ';') ++length;
  return length < end - at ? length : 0;
}

// The page libxml2 2.9 reports errors for at every few bytes, with a message formatted and
// copied for each (a '&' that starts no reference, `&#` with no digit, a reference to a name it
// does not know), costs seconds per megabyte; a name it does not know is also looked for through
// its whole table. Such runs are taken here, past the parser, where each piece would have given
// exactly the text said below and nothing else: the parser's element stack is not touched by
// them, and the paragraph it implies before text is already open once it has reported the text
// the take follows. Within a start tag's attribute (`in_content` false) only empty character
// references are taken, which give no text there either (a value ends at its first NUL).
// Appends the text to `out`; returns the end of the run.
const xmlChar* take_plain_run(const xmlChar* at, const xmlChar* end, bool in_content,
                              KnownEntities& known, std::string& out) {
  const xmlChar* const last = at + std::min(end - at, kMostTaken);
  // Most of a run is its own text: it is copied in pieces, between the references that give none.
  const xmlChar* copied = at;
  const auto copy = [&] {
    out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(at - copied));
  };
  while (at < last) {
    const xmlChar c = at[0];
    if (c == '&' && at + 1 < end && at[1] == '#') {
      const std::ptrdiff_t length = empty_char_ref(at, end);
      if (length == 0) break;
      copy();
      at += length;  // no text
      copied = at;
      continue;
    }
    if (!in_content) break;
    if (c == '&') {
      if (at + 1 >= end) break;
      const xmlChar next = at[1];
      if (!is_name_start(next)) {
        // A bare '&' is itself (a non-ASCII letter could start a name).
        if (next >= 0x80 || next == 0) break;
        ++at;
        continue;
      }
      const xmlChar* name_end = at + 2;
      while (name_end < end && is_name_char(*name_end)) ++name_end;
      // At the end of the page, or before a byte the parser reads a name further through, the
      // parser takes another path.
      if (name_end >= end || *name_end == 0 || *name_end >= 0x80) break;
      const std::string_view name(reinterpret_cast<const char*>(at + 1),
                                  static_cast<std::size_t>(name_end - at - 1));
      // A known name closed by ';' is decoded; anything else is the '&' and the name.
      if (*name_end == ';' && known(name)) break;
      at = name_end;
      continue;
    }
    // Text the parser copies as it stands: printable ASCII, tabs and line feeds (it turns a
    // carriage return into a line feed and drops other control characters).
    if ((c >= 0x20 && c < 0x7F && c != '<') || c == '\t' || c == '\n') {
      ++at;
      continue;
    }
    break;
  }
  copy();
  return at;
}

// How many parser events pass between two looks at the stop request and the budget: a clock
// read each time would cost more than the text of most events.
constexpr unsigned kParserEventsPerLook = 4096;

// The strings libxml2 2.9 reports a '<' that opens no tag and a '&' that starts no reference
// with: literals of its own, where a decoded `&lt;` or `&amp;` comes in a buffer of the moment.
// They tell the two apart, which the text alone cannot.
struct ParserLiterals {
  const xmlChar* less_than = nullptr;
  const xmlChar* ampersand = nullptr;
};

// The names of the elements the parser holds open, by name, as its own stack can only be
// searched from end to end. Built from that stack when first needed, then kept by the start and
// end events, which come with each push and pop but one: a start tag the page cuts off before
// its '>' is popped silently, with an error that tells (and makes the names be built again).
class OpenNames {
 public:
  bool built() const { return built_; }
  void forget() {
    built_ = false;
    counts_.clear();
  }
  void build(const htmlParserCtxt& parser) {
    forget();
    for (int i = 0; i < parser.nameNr; ++i) add(parser.nameTab[i], 1);
    built_ = true;
  }
  void add(const xmlChar* name, int change) {
    if (!name) return;
    const std::string key(reinterpret_cast<const char*>(name));
    if (int& count = counts_[key]; (count += change) <= 0) counts_.erase(key);
  }
  bool contains(const std::string& name) const { return counts_.contains(name); }

 private:
  bool built_ = false;
  // Ordered, as the names are the page's own (see KnownEntities).
  std::map<std::string, int, std::less<>> counts_;
};

// One parse: the text, the parser it listens to, and the first reason to stop.
struct Walk {
  Walk(ExtractLimits& limits, bool verified, const ParserLiterals& literals)
      : limits(limits), verified(verified), literals(literals) {}

  // Looks at the stop request and charges the text added since the last look; on a failure the
  // parser is halted and the failure kept.
  void look() {
    events = 0;
    if (!outcome) return;
    outcome = limits.check_stop();
    if (outcome) outcome = limits.charge(text.size() - charged);
    charged = text.size();
    if (!outcome) halt();
  }
  // Counts `steps` parser events (a start tag counts its attributes too).
  void count(std::size_t steps = 1) {
    events += steps;
    if (events >= kParserEventsPerLook) look();
  }

  // Stops the parser. On the version it was verified with, it may be stopped from within a loop
  // that still steps over the character it was reading (up to 4 bytes) before it reads the end
  // of the page: its input is left on zeros of our own, where the halt alone would leave it on
  // an empty string. A plain parse is not halted from a callback, as versions differ in what a
  // halt leaves under the parser's loops: its page ends at the next piece it asks for
  // (read_plain_piece), and what it reports until then is dropped with the failure.
  void halt() {
    if (!verified) return;
    static constexpr xmlChar kHalted[16] = {};
    xmlStopParser(parser);
    if (xmlParserInput* in = parser->input) in->base = in->cur = in->end = kHalted;
  }

  ShownText text;
  ExtractLimits& limits;
  // Whether the parse deals with the parser's internals (only on the version that was verified
  // with); otherwise none of the callbacks that touch them is installed.
  const bool verified;
  const ParserLiterals literals;
  htmlParserCtxt* parser = nullptr;
  std::size_t charged = 0;
  std::size_t events = 0;
  ExtractResult<void> outcome;
  // Whether runs the parser would read into exactly known text are taken past it.
  bool shortcuts = true;
  // Whether the last text reported was the '&' of a reference to a name the parser does not
  // know.
  bool reference_ampersand = false;
  KnownEntities known_entities;
  OpenNames open;
  std::string taken;
};

Walk& walk(void* context) { return *static_cast<Walk*>(context); }

// A browser reads `<!` that starts neither a comment nor a DOCTYPE as a comment up to the next
// '>' (or the end of the page); word processors write their conditional markup
// (`<![if !supportLists]>`) and CDATA sections that way. libxml2 2.9 reports the '<' as text
// while its input still points at that '<'; it then steps over one character. Returns where the
// input must stand for the parser's step to land after the declaration, or null when `text` is no
// such '<'.
const xmlChar* markup_declaration_end(const Walk& w, const xmlChar* text, int length) {
  if (length != 1 || text != w.literals.less_than || !w.parser->input) return nullptr;
  const xmlParserInput& in = *w.parser->input;
  if (!in.cur || in.end - in.cur < 2 || in.cur[0] != '<' || in.cur[1] != '!') return nullptr;
  const void* close = std::memchr(in.cur + 2, '>', static_cast<std::size_t>(in.end - in.cur - 2));
  // On the '>' itself, which the step passes; with none, on the end, where the step stops.
  return close ? static_cast<const xmlChar*>(close) : in.end;
}

// Takes the run that follows where the parser stands (see take_plain_run).
void take_plain_run(Walk& w, bool in_content) {
  xmlParserInput& in = *w.parser->input;
  if (!in.cur || !in.end || in.cur >= in.end) return;
  w.taken.clear();
  in.cur = take_plain_run(in.cur, in.end, in_content, w.known_entities, w.taken);
  if (!w.taken.empty()) w.text.characters(w.taken);
}

// Whether the parser has just reported `text` (of `length` bytes) as the name of a reference it
// does not decode, right after its '&': its input then stands just past the name.
bool is_reference_name(const Walk& w, const xmlChar* text, int length) {
  const xmlParserInput& in = *w.parser->input;
  return in.cur && in.base && in.cur - in.base > length && in.cur[-length - 1] == '&' &&
         std::memcmp(in.cur - length, text, static_cast<std::size_t>(length)) == 0;
}

// Takes the run of end tags that follows where the parser stands whose elements are not open,
// each as the parser reads it: `</`, a name (of which it keeps 100 characters, in lower case),
// then anything up to the first '>'. The run ends before an end tag the parser would read in
// another way: of an open element, with no '>' before the end of the page (or a NUL), or of
// html, body or head where it still passes one of these for a start tag it dropped. Returns how
// many were taken.
std::size_t take_end_tags_not_open(Walk& w) {
  constexpr std::size_t kLongestName = 100;
  xmlParserInput& in = *w.parser->input;
  const xmlChar* at = in.cur;
  const xmlChar* const end = in.end;
  if (!at || !end || end - at < 2 || at[0] != '<' || at[1] != '/') return 0;
  if (!w.open.built()) w.open.build(*w.parser);
  const xmlChar* const last = at + std::min(end - at, kMostTaken);
  std::size_t taken = 0;
  std::string name;
  while (at < last && end - at >= 2 && at[0] == '<' && at[1] == '/') {
    const xmlChar* p = at + 2;
    if (p == end || !(is_name_start(*p) || *p == '.')) break;
    name.clear();
    for (; p < end && is_name_char(*p); ++p) {
      const xmlChar c = *p >= 'A' && *p <= 'Z' ? *p + ('a' - 'A') : *p;
      if (name.size() < kLongestName) name.push_back(static_cast<char>(c));
    }
    while (p < end && *p != '>' && *p != 0) ++p;
    if (p == end || *p != '>') break;
    if (w.parser->depth > 0 && (name == "html" || name == "body" || name == "head")) break;
    if (w.open.contains(name)) break;
    at = p + 1;
    ++taken;
  }
  in.cur = at;
  return taken;
}

// The parser reads every attribute of a start tag, comparing each name with the ones it has kept,
// before it reports the tag: a tag of many counts as that many steps, so that a page of heavy
// tags is looked at after each (a tag of 4096 names or more at once), not after 4096 of them.
std::size_t start_tag_steps(const xmlChar** attributes) {
  std::size_t names = 0;
  if (attributes) {
    while (attributes[2 * names]) ++names;
  }
  return 1 + names;
}

void on_start(void* context, const xmlChar* name, const xmlChar** attributes) {
  Walk& w = walk(context);
  w.reference_ampersand = false;
  w.text.start(name);
  if (w.open.built()) w.open.add(name, 1);
  w.count(start_tag_steps(attributes));
}
void on_end(void* context, const xmlChar* name) {
  Walk& w = walk(context);
  w.reference_ampersand = false;
  w.text.end(name);
  if (w.open.built()) w.open.add(name, -1);
  w.count();
}
void on_characters(void* context, const xmlChar* text, int length) {
  Walk& w = walk(context);
  const bool after_ampersand = std::exchange(w.reference_ampersand, false);
  if (const xmlChar* skip_to = markup_declaration_end(w, text, length)) {
    w.parser->input->cur = skip_to;
  } else if (length > 0) {
    w.text.characters(as_view(text, length));
    // The parser reports a '&' it does not decode with a literal of its own: either a bare one
    // (its input then stands just past the '&') or the start of a reference to a name it does
    // not know, whose name it reports next.
    if (w.shortcuts && w.outcome && w.parser->input) {
      const xmlParserInput& in = *w.parser->input;
      if (text == w.literals.ampersand && length == 1) {
        if (in.cur && in.cur > in.base && in.cur[-1] == '&') {
          take_plain_run(w, true);
        } else {
          w.reference_ampersand = true;
        }
      } else if (after_ampersand && is_reference_name(w, text, length)) {
        take_plain_run(w, true);
      }
    }
  }
  w.count();
}
void on_comment(void* context, const xmlChar*) { walk(context).count(); }
void on_instruction(void* context, const xmlChar*, const xmlChar*) { walk(context).count(); }

// Pages are full of mistakes; the parser recovers from them as a browser does, silently. Each
// is a step of the parse like any other: a page of mistakes only (end tags of elements that are
// not open, each looked for through all open ones) still gets its looks at the stop request.
// One of them marks where a run can be taken: a character reference of no character has just
// been read (in text or in an attribute's value), with nothing left to do for it.
// A second one, an end tag of an element that is not open, has been read whole: the parser
// leaves it at that. Each such end tag that follows would also be read, looked for through all
// open elements and reported as an error, and nothing else.
void on_error(void* context, xmlError* error) {
  static constexpr std::string_view kNoCharacter = "htmlParseCharRef: invalid xmlChar value";
  static constexpr std::string_view kNotOpen = "Unexpected end tag";
  static constexpr std::string_view kStartTagCut = "Couldn't find end of Start Tag";
  Walk& w = walk(context);
  if (!error) return w.count();
  const std::string_view message =
      error->domain == XML_FROM_HTML && error->message ? error->message : "";
  if (message.starts_with(kStartTagCut)) w.open.forget();
  std::size_t taken = 0;
  if (w.shortcuts && w.outcome && w.parser && w.parser->input) {
    if (error->code == XML_ERR_INVALID_CHAR && message.starts_with(kNoCharacter)) {
      take_plain_run(w, false);
    } else if (error->code == XML_ERR_TAG_NAME_MISMATCH && message.starts_with(kNotOpen)) {
      taken = take_end_tags_not_open(w);
    }
  }
  // Each end tag taken stands for the error it would have raised.
  for (std::size_t i = 0; i <= taken; ++i) w.count();
}
void ignore_error(void*, xmlError*) {}

// The callbacks of a plain parse (the only one on any other version): the page's events only, as
// the parser's interface gives them.
void plain_on_start(void* context, const xmlChar* name, const xmlChar** attributes) {
  Walk& w = walk(context);
  w.text.start(name);
  w.count(start_tag_steps(attributes));
}
void plain_on_end(void* context, const xmlChar* name) {
  Walk& w = walk(context);
  w.text.end(name);
  w.count();
}
void plain_on_characters(void* context, const xmlChar* text, int length) {
  Walk& w = walk(context);
  if (length > 0) w.text.characters(as_view(text, length));
  w.count();
}
void plain_on_error(void* context, xmlError*) { walk(context).count(); }

// The callbacks of the page's walk: on the version they were verified with, those that deal with
// the parser's internals; on any other, the plain ones.
htmlSAXHandler shown_text_handler(bool verified) {
  htmlSAXHandler sax{};
  sax.startElement = verified ? on_start : plain_on_start;
  sax.endElement = verified ? on_end : plain_on_end;
  sax.characters = verified ? on_characters : plain_on_characters;
  // White space between blocks is reported apart; it still separates words inside them.
  sax.ignorableWhitespace = sax.characters;
  // The raw content of script and style arrives here; it is hidden like any other content.
  sax.cdataBlock = sax.characters;
  // A page of comments or processing instructions only still gets its looks at the stop request.
  sax.comment = on_comment;
  sax.processingInstruction = on_instruction;
  sax.initialized = XML_SAX2_MAGIC;
  sax.serror = verified ? on_error : plain_on_error;
  return sax;
}

// A plain parse reads the page through this, a piece of a few KB at a time, and the stop request
// and the budget are looked at before each piece: the parser asks for the next one every few KB
// it reads, inside a long start tag or a run of mistakes it reports nothing for as well, so a
// stop is answered there without any knowledge of the version's reading of markup. Once they
// say stop, the page ends for the parser, which finishes with what it holds.
constexpr std::size_t kPlainPiece = 4096;

struct PlainInput {
  std::string_view rest;
  Walk& walk;
  bool given_whole = false;  // the parser has asked past the page's end
};

int read_plain_piece(void* context, char* buffer, int length) {
  auto& input = *static_cast<PlainInput*>(context);
  input.walk.look();
  if (!input.walk.outcome || length <= 0) return 0;
  if (input.rest.empty()) input.given_whole = true;
  const std::size_t n =
      std::min({static_cast<std::size_t>(length), kPlainPiece, input.rest.size()});
  std::memcpy(buffer, input.rest.data(), n);
  input.rest.remove_prefix(n);
  return static_cast<int>(n);
}

// The page was checked to be UTF-8, whatever its <meta> says or its first bytes look like;
// nothing outside it is loaded; long text runs, attributes (inline images) and deep nesting are
// no reason to give up.
constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                              HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE |
                              HTML_PARSE_NODEFDTD;

struct ParserDeleter {
  void operator()(htmlParserCtxt* parser) const {
    if (parser->myDoc) xmlFreeDoc(parser->myDoc);
    htmlFreeParserCtxt(parser);
  }
};
using Parser = std::unique_ptr<htmlParserCtxt, ParserDeleter>;

// A parser over a copy of `page`, with our callbacks reporting to `user`. (The parser could read
// the page in place through a static buffer, but libxml2 2.9 loses its place in such a buffer
// when it shrinks it near the end.)
Parser open_parser(std::string_view page, const htmlSAXHandler& sax, void* user) {
  Parser parser(htmlCreateMemoryParserCtxt(page.data(), static_cast<int>(page.size())));
  if (!parser) return nullptr;
  std::memcpy(parser->sax, &sax, sizeof sax);
  parser->userData = user;
  htmlCtxtUseOptions(parser.get(), kParseOptions);
  parser->encoding = xmlStrdup(BAD_CAST "UTF-8");
  parser->charset = XML_CHAR_ENCODING_UTF8;
  return parser;
}

// A plain parse of `page` through read_plain_piece, with our callbacks reporting to `w`. Returns
// whether the parser was given the whole page.
bool parse_plainly(std::string_view page, const htmlSAXHandler& sax, Walk& w,
                   htmlParserCtxt& parser) {
  std::memcpy(parser.sax, &sax, sizeof sax);
  parser.userData = &w;
  PlainInput input{page, w};
  // The encoding is given by name, as every version takes it.
  if (xmlDoc* doc = htmlCtxtReadIO(&parser, read_plain_piece, nullptr, &input, nullptr, "UTF-8",
                                   kParseOptions)) {
    xmlFreeDoc(doc);
  }
  return input.given_whole;
}

// Learned once from a page of one such '<' and '&'.
const ParserLiterals& parser_literals() {
  static const ParserLiterals literals = [] {
    ParserLiterals seen;
    // Only text is listened to: the elements the parser implies around it do not matter.
    htmlSAXHandler sax{};
    sax.characters = [](void* context, const xmlChar* text, int n) {
      auto& found = *static_cast<ParserLiterals*>(context);
      if (n == 1 && text[0] == '<') found.less_than = text;
      if (n == 1 && text[0] == '&') found.ampersand = text;
    };
    sax.initialized = XML_SAX2_MAGIC;
    sax.serror = ignore_error;
    if (Parser parser = open_parser("x< & ", sax, &seen)) htmlParseDocument(parser.get());
    return seen;
  }();
  return literals;
}

ExtractError not_utf8() { return ExtractError::io("stream did not contain valid UTF-8"); }

// Whether the libxml2 the process runs with (not the one it was built with: both are
// libxml2.so.2 from 2.9 to 2.13) is 2.9.14, as its version string says ("20914").
bool runs_verified_libxml2() {
  static const bool verified = [] {
    const std::string_view version = xmlParserVersion ? xmlParserVersion : "";
    return version.substr(0, version.find_first_not_of("0123456789")) == "20914";
  }();
  return verified;
}

}  // namespace

void append_joined(std::string& out, std::string_view text, bool& pending_space) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (byte < 0x80) {
      if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
        pending_space = !out.empty();
        ++pos;
        continue;
      }
      // A run of ASCII that is not white space goes in at once.
      std::size_t end = pos + 1;
      while (end < text.size()) {
        const auto b = static_cast<uint8_t>(text[end]);
        if (b >= 0x80 || b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
        ++end;
      }
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const vantrel::utf8::Decoded d = vantrel::utf8::decode(text, pos);
    if (d.valid && vantrel::is_unicode_whitespace(d.code_point)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, d.len));
    }
    pos += d.len;
  }
}

namespace {

// How a page is given to the parser: with the runs taken past it, with only the version's own
// dealings with its input (declarations hidden, a halt on zeros), or through its interface
// alone.
enum class Reading : uint8_t { kShortcuts, kParserOnly, kPlain };

ExtractResult<std::string> page_text(std::string_view html, ExtractLimits& limits,
                                     Reading reading) {
  if (auto go_on = limits.check_stop(); !go_on) return tl::unexpected(go_on.error());
  if (!vantrel::utf8::is_valid(html)) return tl::unexpected(not_utf8());
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  if (!runs_verified_libxml2()) reading = Reading::kPlain;
  std::string_view page = html;
  // A browser does not show the byte-order mark; the parser would.
  if (page.starts_with("\xEF\xBB\xBF")) page.remove_prefix(3);
  if (page.empty()) return std::string();
  // The parser takes a NUL for the end of the page in most places (after a tag or a comment, in
  // a name or a value): a browser reads on, so the parser is given a copy with spaces in their
  // place, as it already reads a NUL in the middle of text.
  std::string without_nul;
  if (page.find('\0') != std::string_view::npos) {
    without_nul.assign(page);
    std::replace(without_nul.begin(), without_nul.end(), '\0', ' ');
    page = without_nul;
  }

  // Start tags the parser could not read in the time left are not given to it: nothing would
  // interrupt it inside one. Nor is a tag that could hold it longer than kMostStartTagTime, so
  // that a stop request is answered within about that much whatever the time left. A stop
  // request still says Stopped. A page too small to hold such tags (most pages) is not scanned
  // for them: the bound of one tag of as many names as the page has bytes also bounds the sum
  // over its tags.
  const auto readable_alone = [](const StartTagWeight& tag) {
    return worst_start_tag_time(tag) <= kMostStartTagTime;
  };
  const auto fits = [&](const StartTagWeight& tag) {
    return readable_alone(tag) && limits.has_time_for(worst_start_tag_time(tag));
  };
  if (!fits(heaviest_start_tag_within(page.size()))) {
    const StartTagWeights tags = weigh_start_tags(page);
    if (!readable_alone(tags.heaviest) || !limits.has_time_for(tags.time)) {
      if (auto go_on = limits.check_stop(); !go_on) return tl::unexpected(go_on.error());
      const std::string heaviest =
          "a tag of the page has " + std::to_string(tags.heaviest.attributes) + " attributes";
      if (!readable_alone(tags.heaviest)) {
        return tl::unexpected(ExtractError::timed_out(heaviest + ", too many to read"));
      }
      return tl::unexpected(limits.would_outlast(
          fits(tags.heaviest) ? std::to_string(tags.tags) + " tags of the page have " +
                                    std::to_string(tags.attributes) + " attributes in all"
                              : heaviest));
    }
  }

  const bool verified = reading != Reading::kPlain;
  Walk w(limits, verified, verified ? parser_literals() : ParserLiterals{});
  w.shortcuts = reading == Reading::kShortcuts;
  if (!verified) w.text.look_up_names_by_text();
  // The text never holds more than the page: tags and references only shrink it.
  w.text.reserve(page.size());
  const htmlSAXHandler sax = shown_text_handler(verified);
  Parser parser = verified ? open_parser(page, sax, &w) : Parser(htmlNewParserCtxt());
  if (!parser) return tl::unexpected(ExtractError::msg("cannot create the HTML parser"));
  w.parser = parser.get();
  bool given_whole = false;
  if (verified) {
    htmlParseDocument(parser.get());
  } else {
    given_whole = parse_plainly(page, sax, w, *parser);
  }
  if (!w.outcome) return tl::unexpected(w.outcome.error());
  // The parser halts by itself only when it cannot go on at all (out of memory); a cut text
  // would pass for the whole page. libxml2 2.11 and 2.12 also halt with a memory error that is
  // none when a page ends inside a start tag: a plain parse that had been given the whole page
  // keeps its text, as only the last piece it held could be missing.
  if (parser->disableSAX && !given_whole) {
    return tl::unexpected(ExtractError::msg("the page could not be parsed"));
  }
  w.look();
  if (!w.outcome) return tl::unexpected(w.outcome.error());
  return w.text.take();
}

}  // namespace

ExtractResult<std::string> html_page_text(std::string_view html, ExtractLimits& limits) {
  return page_text(html, limits, Reading::kShortcuts);
}

ExtractResult<std::string> html_page_text_parser_only(std::string_view html,
                                                      ExtractLimits& limits) {
  return page_text(html, limits, Reading::kParserOnly);
}

ExtractResult<std::string> html_page_text_plain(std::string_view html, ExtractLimits& limits) {
  return page_text(html, limits, Reading::kPlain);
}

bool html_reader_uses_libxml2_internals() { return runs_verified_libxml2(); }

}  // namespace folioscan
