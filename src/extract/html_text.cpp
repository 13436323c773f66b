// Plain text of a web page through libxml2's HTML push parser with callbacks of our own: no tree
// is built, and the page comes in pieces, so memory stays at the text and the parser's copy of
// the page.
#include "src/extract/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

#include "engine/common/utf8.h"
#include "engine/common/whitespace.h"

namespace folioscan {

namespace {

// How much of a page in memory is parsed between two looks at the stop request and the budget.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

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

bool is_block(std::string_view name) {
  return std::binary_search(std::begin(kBlockElements), std::end(kBlockElements), name);
}

bool is_hidden(std::string_view name) {
  return std::find(std::begin(kHiddenElements), std::end(kHiddenElements), name) !=
         std::end(kHiddenElements);
}

std::string_view as_view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// What the parser's callbacks build: the joined text, and how deep the walk is inside an element
// whose content is hidden (0: outside).
class ShownText {
 public:
  void reserve(std::size_t capacity) { text_.reserve(capacity); }

  void start(std::string_view name) {
    if (hidden_depth_ > 0) {
      ++hidden_depth_;
    } else if (is_hidden(name)) {
      hidden_depth_ = 1;
    } else if (is_block(name)) {
      separate();
    }
  }
  void end(std::string_view name) {
    if (hidden_depth_ > 0) {
      --hidden_depth_;
    } else if (is_block(name)) {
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

  std::string text_;
  bool pending_space_ = false;
  std::size_t hidden_depth_ = 0;
};

ShownText& shown(void* context) { return *static_cast<ShownText*>(context); }

void on_start(void* context, const xmlChar* name, const xmlChar**) {
  shown(context).start(as_view(name));
}
void on_end(void* context, const xmlChar* name) { shown(context).end(as_view(name)); }
void on_characters(void* context, const xmlChar* text, int length) {
  if (length > 0) {
    shown(context).characters(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  }
}
// Pages are full of mistakes; the parser recovers from them as a browser does, silently.
void on_error(void*, xmlError*) {}

htmlSAXHandler shown_text_handler() {
  htmlSAXHandler sax{};
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_characters;
  // White space between blocks is reported apart; it still separates words inside them.
  sax.ignorableWhitespace = on_characters;
  // The raw content of script and style arrives here; it is hidden like any other content.
  sax.cdataBlock = on_characters;
  sax.initialized = XML_SAX2_MAGIC;
  sax.serror = on_error;
  return sax;
}

// The length of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

ExtractError not_utf8() { return ExtractError::io("stream did not contain valid UTF-8"); }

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

struct HtmlText::State {
  ShownText text;
  htmlSAXHandler sax = shown_text_handler();
  htmlParserCtxt* parser = nullptr;
  std::string cut;  // the start of a UTF-8 sequence that the last piece ended inside
  std::size_t charged = 0;

  ~State() {
    if (!parser) return;
    if (parser->myDoc) xmlFreeDoc(parser->myDoc);
    htmlFreeParserCtxt(parser);
  }
};

HtmlText::HtmlText(ExtractLimits& limits) : limits_(limits), state_(std::make_unique<State>()) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
}

// The text never holds more than the page: tags and references only shrink it.
void HtmlText::reserve(std::size_t page_size) { state_->text.reserve(page_size); }

HtmlText::~HtmlText() = default;

ExtractResult<void> HtmlText::parse(std::string_view bytes, bool last) {
  if (!vantrel::utf8::is_valid(bytes)) return tl::unexpected(not_utf8());
  State& s = *state_;
  if (!s.parser) {
    // A browser does not show the byte-order mark; the parser would. Pieces reach here as
    // whole characters, so the mark is never cut.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    s.parser =
        htmlCreatePushParserCtxt(&s.sax, &s.text, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!s.parser) return tl::unexpected(ExtractError::msg("cannot create the HTML parser"));
    // The page was checked to be UTF-8, whatever its <meta> says; nothing outside it is loaded;
    // long text runs, attributes (inline images) and deep nesting are no reason to give up.
    htmlCtxtUseOptions(s.parser, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                     HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE |
                                     HTML_PARSE_NODEFDTD);
  }
  htmlParseChunk(s.parser, bytes.data(), static_cast<int>(bytes.size()), last ? 1 : 0);
  // The parser halts by itself only when it cannot go on at all (out of memory); a cut text
  // would pass for the whole page.
  if (s.parser->disableSAX)
    return tl::unexpected(ExtractError::msg("the page could not be parsed"));
  auto within = limits_.charge(s.text.size() - s.charged);
  s.charged = s.text.size();
  return within;
}

ExtractResult<void> HtmlText::feed(std::string_view piece) {
  if (auto go_on = limits_.check_stop(); !go_on) return go_on;
  State& s = *state_;
  // Complete a sequence that the last piece ended inside.
  if (!s.cut.empty()) {
    const std::size_t need = sequence_length(static_cast<uint8_t>(s.cut[0]));
    const std::size_t take = std::min(need - s.cut.size(), piece.size());
    s.cut.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (s.cut.size() < need) return {};
    const std::string whole = std::move(s.cut);
    s.cut.clear();
    if (auto parsed = parse(whole, false); !parsed) return parsed;
  }
  // Hold back a sequence that this piece ends inside.
  std::size_t keep = piece.size();
  for (std::size_t k = 1; k <= 3 && k <= piece.size(); ++k) {
    const auto byte = static_cast<uint8_t>(piece[piece.size() - k]);
    if ((byte & 0xC0) == 0x80) continue;
    if (sequence_length(byte) > k) keep = piece.size() - k;
    break;
  }
  s.cut.assign(piece.substr(keep));
  if (keep == 0) return {};
  return parse(piece.substr(0, keep), false);
}

ExtractResult<std::string> HtmlText::finish() {
  if (!state_->cut.empty()) return tl::unexpected(not_utf8());
  if (auto parsed = parse({}, true); !parsed) return tl::unexpected(parsed.error());
  return state_->text.take();
}

ExtractResult<std::string> html_page_text(std::string_view html, ExtractLimits& limits) {
  HtmlText page(limits);
  page.reserve(html.size());
  while (!html.empty()) {
    const std::size_t size = std::min(kPieceBytes, html.size());
    if (auto fed = page.feed(html.substr(0, size)); !fed) return tl::unexpected(fed.error());
    html.remove_prefix(size);
  }
  return page.finish();
}

}  // namespace folioscan
