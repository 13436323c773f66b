// A small XML pull tokenizer for the document packages.
#include "src/extract/xml_reader.h"

#include <cctype>
#include <charconv>

#include "engine/common/utf8.h"

namespace folioscan {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Only s is folded to upper case, so the prefix must be given in upper case; then "doctype"
// matches "DOCTYPE".
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// These characters end an entity name in reference(), so "&amp x;" fails at the space instead of
// running on.
bool is_name_stop(char c) {
  return is_xml_space(c) || c == '<' || c == '>' || c == '&' || c == ';' || c == '"' || c == '\'' ||
         c == '/' || c == '=';
}

// Calls `visit(name, raw_value)` for each attribute until it returns true; false when the
// attribute area is malformed before a match.
template <class Visit>
bool for_each_attribute(std::string_view attrs, Visit visit) {
  // In ` r="A1" t='s'` the walk visits ("r", "A1") and then ("t", "s"). A value runs to the next
  // quote of its own kind, so the other kind may appear inside it. A '/' where a name would start
  // ends the walk, as it does at the end of the text.
  std::size_t i = 0;
  for (;;) {
    while (i < attrs.size() && is_xml_space(attrs[i])) ++i;
    if (i >= attrs.size() || attrs[i] == '/') return false;
    std::size_t name_start = i;
    while (i < attrs.size() && !is_xml_space(attrs[i]) && attrs[i] != '=') ++i;
    std::string_view name = attrs.substr(name_start, i - name_start);
    while (i < attrs.size() && is_xml_space(attrs[i])) ++i;
    if (i >= attrs.size() || attrs[i] != '=') return false;
    ++i;
    while (i < attrs.size() && is_xml_space(attrs[i])) ++i;
    if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) return false;
    char quote = attrs[i++];
    std::size_t close = attrs.find(quote, i);
    if (close == std::string_view::npos) return false;
    if (visit(name, attrs.substr(i, close - i))) return true;
    i = close + 1;
  }
}

// An attribute value with an unknown reference or with invalid UTF-8 gives nullopt, the same
// answer as an attribute that is absent.
std::optional<std::string> unescape_value(std::string_view raw) {
  std::string out;
  if (!append_unescaped(out, raw) || !vantrel::utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace

// A UTF-8 byte order mark at the start is skipped, so it never shows up as text.
XmlReader::XmlReader(std::string_view input, Options options) : input_(input), options_(options) {
  if (input_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Moving pos_ to the end and keeping error_ makes every later call to next() return this same
// error.
tl::expected<XmlEvent, std::string> XmlReader::fail(std::string what) {
  error_ = "XML error at byte " + std::to_string(pos_) + ": " + std::move(what);
  pos_ = input_.size();
  return tl::unexpected(*error_);
}

// A text event is a view into the input, running up to the next '<' or '&'. Runs that trimming
// empties are skipped by the loop rather than returned. At the end of the input a default event,
// Eof, is returned, with no check that the tags were closed.
tl::expected<XmlEvent, std::string> XmlReader::next() {
  for (;;) {
    if (error_) return tl::unexpected(*error_);
    if (pos_ >= input_.size()) return XmlEvent{};
    char c = input_[pos_];
    if (c == '<') return markup();
    if (c == '&') return reference();
    std::size_t end = input_.find_first_of("<&", pos_);
    if (end == std::string_view::npos) end = input_.size();
    std::string_view text = input_.substr(pos_, end - pos_);
    if (options_.trim_text) text = trim_xml_space(text);
    if (!vantrel::utf8::is_valid(text)) return fail("invalid UTF-8 in character data");
    pos_ = end;
    if (text.empty()) continue;
    return XmlEvent{XmlEventKind::Text, {}, text};
  }
}

// The event body is the text between '&' and ';': "&#x26;" gives "#x26". Only a lower-case 'x'
// marks hex, so "&#X26;" fails for lack of digits. Named entities are not checked against a list
// here; append_reference decides that later.
tl::expected<XmlEvent, std::string> XmlReader::reference() {
  std::size_t i = pos_ + 1;
  if (i < input_.size() && input_[i] == '#') {
    ++i;
    bool hex = i < input_.size() && input_[i] == 'x';
    if (hex) ++i;
    std::size_t digits = i;
    while (i < input_.size() && (hex ? std::isxdigit(static_cast<unsigned char>(input_[i]))
                                     : std::isdigit(static_cast<unsigned char>(input_[i])))) {
      ++i;
    }
    if (i == digits) return fail("malformed character reference");
  } else {
    std::size_t start = i;
    while (i < input_.size() && !is_name_stop(input_[i])) ++i;
    if (i == start) return fail("'&' does not begin a reference");
  }
  if (i >= input_.size() || input_[i] != ';') return fail("unterminated reference");
  std::string_view body = input_.substr(pos_ + 1, i - pos_ - 1);
  if (!vantrel::utf8::is_valid(body)) return fail("invalid UTF-8 in reference");
  pos_ = i + 1;
  return XmlEvent{XmlEventKind::Reference, {}, body};
}

// The order of the checks matters: comments and CDATA must be tried before the generic "<!", and
// "</" before a start tag.
tl::expected<XmlEvent, std::string> XmlReader::markup() {
  std::string_view rest = input_.substr(pos_);
  auto enclosed = [&](std::size_t open_len, std::string_view close,
                      XmlEventKind kind) -> tl::expected<XmlEvent, std::string> {
    // The closing text is searched from the end of the opener, so "<!-->" does not close on its
    // own dashes.
    std::size_t end = rest.find(close, open_len);
    if (end == std::string_view::npos) return fail("unexpected end of input in markup");
    std::string_view body = rest.substr(open_len, end - open_len);
    pos_ += end + close.size();
    return XmlEvent{kind, {}, body};
  };
  if (rest.starts_with("<!--")) return enclosed(4, "-->", XmlEventKind::Comment);
  if (rest.starts_with("<![CDATA[")) {
    auto event = enclosed(9, "]]>", XmlEventKind::CData);
    if (event && !vantrel::utf8::is_valid(event->content)) return fail("invalid UTF-8 in CDATA");
    return event;
  }
  if (rest.starts_with("<!")) {
    // Counting brackets keeps a '>' inside the internal subset from ending the declaration. The
    // subset is passed over whole and never read as declarations, so no entity is defined. The
    // body starts after the 9 characters of "<!DOCTYPE".
    if (!starts_with_nocase(rest.substr(2), "DOCTYPE")) return fail("unknown markup after '<!'");
    int depth = 0;
    for (std::size_t i = 2; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == '>' && depth == 0) {
        std::string_view body = rest.substr(9, i - 9);
        pos_ += i + 1;
        return XmlEvent{XmlEventKind::DocType, {}, body};
      }
    }
    return fail("unexpected end of input in document type declaration");
  }
  if (rest.starts_with("<?")) {
    std::size_t end = rest.find("?>", 2);
    if (end == std::string_view::npos) return fail("unexpected end of input in instruction");
    std::string_view body = rest.substr(2, end - 2);
    pos_ += end + 2;
    // Only a target of exactly "xml" is a declaration, so "xml-stylesheet" is reported as a
    // processing instruction.
    bool decl = body.starts_with("xml") && (body.size() == 3 || is_xml_space(body[3]));
    return XmlEvent{decl ? XmlEventKind::Decl : XmlEventKind::PI, {}, body};
  }
  if (rest.starts_with("</")) return end_tag();
  return start_tag();
}

// Qualified names are compared as written, so the prefix of an end tag must match that of its
// start tag.
tl::expected<XmlEvent, std::string> XmlReader::end_tag() {
  std::size_t i = pos_ + 2;
  std::size_t name_start = i;
  while (i < input_.size() && input_[i] != '>' && !is_xml_space(input_[i])) ++i;
  std::string_view name = input_.substr(name_start, i - name_start);
  while (i < input_.size() && is_xml_space(input_[i])) ++i;
  if (i >= input_.size()) return fail("unexpected end of input in end tag");
  if (input_[i] != '>') return fail("unexpected character in end tag");
  if (open_.empty()) return fail("unmatched end tag `" + std::string(name) + "`");
  if (open_.back() != name) {
    return fail("mismatched end tag: expected `" + std::string(open_.back()) + "`, found `" +
                std::string(name) + "`");
  }
  open_.pop_back();
  pos_ = i + 1;
  return XmlEvent{XmlEventKind::End, name, {}};
}

// A '>' inside a quoted attribute value does not end the tag. A trailing '/' marks an empty
// element, which is not pushed onto open_. The content starts right after the name, with its
// leading space.
tl::expected<XmlEvent, std::string> XmlReader::start_tag() {
  std::size_t i = pos_ + 1;
  char quote = 0;
  for (; i < input_.size(); ++i) {
    char c = input_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= input_.size()) return fail("unexpected end of input in tag");
  std::string_view inner = input_.substr(pos_ + 1, i - pos_ - 1);
  bool empty = !inner.empty() && inner.back() == '/';
  if (empty) inner.remove_suffix(1);
  std::size_t name_end = 0;
  while (name_end < inner.size() && !is_xml_space(inner[name_end])) ++name_end;
  std::string_view name = inner.substr(0, name_end);
  if (name.empty()) return fail("empty tag name");
  if (!vantrel::utf8::is_valid(name)) return fail("invalid UTF-8 in tag name");
  pos_ = i + 1;
  if (empty) return XmlEvent{XmlEventKind::Empty, name, inner.substr(name_end)};
  open_.push_back(name);
  return XmlEvent{XmlEventKind::Start, name, inner.substr(name_end)};
}

// The callback returns false so that every attribute is visited. A default declaration binds the
// empty prefix. Each binding is pushed onto its prefix's stack and logged with the current depth,
// so undeclare can pop exactly the bindings this element made.
void XmlNamespaces::declare(std::string_view attributes) {
  for_each_attribute(attributes, [&](std::string_view name, std::string_view raw) {
    if (!name.starts_with("xmlns")) return false;
    std::string_view prefix = name.substr(5);
    if (!prefix.empty()) {
      if (prefix.front() != ':') return false;  // "xmlnsfoo" is an ordinary attribute
      prefix.remove_prefix(1);
    }
    const auto bound = bound_.try_emplace(prefix).first;
    bound->second.push_back(classify(raw));
    declared_.push_back({bound, depth_});
    cached_ = false;
    return false;
  });
}

// leave calls this before it lowers depth_, so only the bindings of the element being left are
// popped, newest first. A prefix left with no bindings is erased from the map, which keeps the
// iterators held by the remaining entries valid.
void XmlNamespaces::undeclare() {
  while (!declared_.empty() && declared_.back().depth == depth_) {
    const auto bound = declared_.back().bound;
    bound->second.pop_back();
    if (bound->second.empty()) bound_.erase(bound);
    declared_.pop_back();
  }
  cached_ = false;
}

// A URI is unescaped only when it holds a '&'; a failed unescape counts as kOther. The first equal
// entry in the list gives the index.
int XmlNamespaces::classify(std::string_view raw_uri) const {
  std::string unescaped;
  if (raw_uri.find('&') != std::string_view::npos) {
    if (!append_unescaped(unescaped, raw_uri)) return kOther;
    raw_uri = unescaped;
  }
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == raw_uri) return static_cast<int>(i);
  }
  return kOther;
}

// A missing prefix is kUndeclared, except for the empty prefix, which means no namespace (kOther)
// when no default is declared. The answer is cached until the next declare or undeclare.
int XmlNamespaces::look_up(std::string_view prefix) const {
  int ns = prefix.empty() ? kOther : kUndeclared;
  if (const auto bound = bound_.find(prefix); bound != bound_.end()) ns = bound->second.back();
  cached_prefix_ = prefix;
  cached_ns_ = ns;
  cached_ = true;
  return ns;
}

// Everything after the last colon: "a:b:c" gives "c".
std::string_view xml_local_name(std::string_view qualified) {
  std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The first attribute with this name wins; if its value is malformed the result is nullopt, even
// when a later duplicate would parse.
std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view name) {
  std::optional<std::string> found;
  for_each_attribute(attributes, [&](std::string_view key, std::string_view raw) {
    if (key != name) return false;
    found = unescape_value(raw);
    return true;
  });
  return found;
}

std::optional<std::string> xml_attribute_local(std::string_view attributes,
                                               std::string_view local) {
  std::optional<std::string> found;
  for_each_attribute(attributes, [&](std::string_view key, std::string_view raw) {
    std::size_t colon = key.find(':');
    if (colon == std::string_view::npos || key.substr(colon + 1) != local) return false;
    found = unescape_value(raw);
    return true;
  });
  return found;
}

// "#38" and "#x26" both give 38, which is '&'. Overflow, an empty digit run, trailing characters,
// zero and values that are not Unicode scalar values (surrogates, or above 0x10FFFF) all give
// false.
bool append_reference(std::string& out, std::string_view body) {
  if (body == "amp") return out.push_back('&'), true;
  if (body == "lt") return out.push_back('<'), true;
  if (body == "gt") return out.push_back('>'), true;
  if (body == "quot") return out.push_back('"'), true;
  if (body == "apos") return out.push_back('\''), true;
  if (body.size() < 2 || body[0] != '#') return false;
  bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  uint32_t value = 0;
  auto [ptr, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if (value == 0 || !vantrel::utf8::is_scalar(value)) return false;
  vantrel::utf8::append(value, out);
  return true;
}

// A '&' with no later ';' fails. On failure out may already hold part of the text, so callers
// discard it.
bool append_unescaped(std::string& out, std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return false;
    if (!append_reference(out, raw.substr(amp + 1, semi - amp - 1))) return false;
    pos = semi + 1;
  }
  return true;
}

}  // namespace folioscan
