// A small XML pull tokenizer for the document packages. It hands out one event at a time and
// keeps entity and character references as events of their own, so a reader decides whether a
// reference is text (spreadsheet strings) or a break between runs (Word text). It never
// expands entities or reads anything outside the buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace folioscan {

enum class XmlEventKind {
  Start,      // <name attrs>
  End,        // </name>
  Empty,      // <name attrs/>, delivered as one event
  Text,       // character data between markup, references excluded
  CData,      // <![CDATA[...]]>
  Comment,    // <!--...-->
  Decl,       // <?xml ...?>
  PI,         // <?target ...?>
  DocType,    // <!DOCTYPE ...>
  Reference,  // &name; or &#n; or &#xh;  (content is the part between '&' and ';')
  Eof,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::string_view name;     // qualified name of Start, End and Empty
  std::string_view content;  // attributes of Start and Empty; the body of the other kinds
};

class XmlReader {
 public:
  struct Options {
    // Trim XML white space from both ends of character data and drop runs that become empty.
    bool trim_text = false;
  };

  explicit XmlReader(std::string_view input) : XmlReader(input, Options{}) {}
  XmlReader(std::string_view input, Options options);

  // The next event, or the error text (with its byte offset). After an error or Eof the
  // reader keeps returning the same.
  tl::expected<XmlEvent, std::string> next();

  std::size_t depth() const { return open_.size(); }

 private:
  tl::expected<XmlEvent, std::string> fail(std::string what);
  tl::expected<XmlEvent, std::string> markup();
  tl::expected<XmlEvent, std::string> reference();
  tl::expected<XmlEvent, std::string> end_tag();
  tl::expected<XmlEvent, std::string> start_tag();

  std::string_view input_;
  Options options_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::optional<std::string> error_;
};

// The namespace declarations in scope while a reader walks the elements, answering which of a
// fixed list of namespace URIs an element name belongs to. Readers match elements by namespace
// and local name, as the prefix is the writer's choice ("w:", "ns0:" or none under a default
// namespace). Declarations are scoped: each prefix has a stack of the bindings in scope, pushed by
// the element that declares one and popped when it leaves, so a lookup costs the same at any depth
// and entering and leaving an element copies nothing.
class XmlNamespaces {
 public:
  // A name bound to a URI outside the list, to no namespace at all, or a name without prefix
  // where no default namespace is declared.
  static constexpr int kOther = -1;
  // A prefix that no declaration in scope binds (the document is not namespace-well-formed).
  static constexpr int kUndeclared = -2;

  // `uris` must outlive this object; the namespace of a name is its URI's index in it.
  explicit XmlNamespaces(std::span<const std::string_view> uris) : uris_(uris) {}
  // Not copied: the declarations hold entries of this object's own map.
  XmlNamespaces(const XmlNamespaces&) = delete;
  XmlNamespaces& operator=(const XmlNamespaces&) = delete;

  // Call with the attributes of every Start and Empty event, before asking about its name;
  // call `leave` for its End event, or right after asking when it was Empty.
  void enter(std::string_view attributes) {
    ++depth_;
    // Most elements declare nothing; only those with "xmlns" in their attributes are parsed.
    // (A plain loop: the attributes are short, and this runs for every element.)
    for (std::size_t i = 0; i + 5 <= attributes.size(); ++i) {
      if (attributes[i] == 'x' && attributes.substr(i + 1, 4) == "mlns") {
        declare(attributes);
        break;
      }
    }
  }
  void leave() {
    if (!declared_.empty() && declared_.back().depth == depth_) undeclare();
    if (depth_ > 0) --depth_;
  }

  // The index in the list of the URI that the prefix of this qualified name is bound to here.
  int of(std::string_view qualified) const {
    const std::size_t colon = qualified.find(':');
    return of_prefix(colon == std::string_view::npos ? std::string_view()
                                                     : qualified.substr(0, colon));
  }
  // The same for a name with this prefix (empty for a name without one).
  int of_prefix(std::string_view prefix) const {
    if (cached_ && same(cached_prefix_, prefix)) return cached_ns_;
    return look_up(prefix);
  }

 private:
  // The namespaces each prefix is bound to, innermost last; a prefix leaves the map when its last
  // binding goes. The prefixes (empty for the default namespace) point into the document, which
  // outlives the walk. Ordered, not hashed: the document picks the prefixes, and under the
  // library's fixed hash seed it can pick thousands that share one bucket, so that the
  // declarations of one element (one event, which no budget check interrupts) would cost the
  // square of their number.
  using Bound = std::map<std::string_view, std::vector<int>, std::less<>>;
  // A declaration, in the order they were made, to be undone with the element that made it. It
  // holds its prefix's entry, which stays in the map at least as long as the declaration.
  struct Declared {
    Bound::iterator bound;
    std::size_t depth;
  };
  void declare(std::string_view attributes);
  void undeclare();
  int look_up(std::string_view prefix) const;
  // Equality of two short names without a library call.
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  int classify(std::string_view raw_uri) const;

  std::span<const std::string_view> uris_;
  Bound bound_;
  std::vector<Declared> declared_;
  std::size_t depth_ = 0;
  // The last answer, kept while no binding comes or goes: nearly every name shares a prefix.
  mutable std::string_view cached_prefix_;
  mutable int cached_ns_ = 0;
  mutable bool cached_ = false;
};

// The text without XML white space (space, tab, LF, CR) at either end.
std::string_view trim_xml_space(std::string_view text);

// The local part of a qualified name ("w:t" -> "t").
std::string_view xml_local_name(std::string_view qualified);

// The unescaped value of the attribute with this qualified name, if present and well formed.
std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view name);

// Same, matching the local name under any prefix ("id" finds "r:id").
std::optional<std::string> xml_attribute_local(std::string_view attributes, std::string_view local);

// Appends the text of a reference body ("amp", "#38", "#x26"); false when it is unknown or
// names no valid character.
bool append_reference(std::string& out, std::string_view body);

// Appends text with its references resolved; false on a malformed or unknown reference.
bool append_unescaped(std::string& out, std::string_view raw);

}  // namespace folioscan
