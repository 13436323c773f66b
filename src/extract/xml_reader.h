// A small XML pull tokenizer for the document packages. It hands out one event at a time and
// keeps entity and character references as events of their own, so a reader decides whether a
// reference is text (spreadsheet strings) or a break between runs (Word text). It never
// expands entities or reads anything outside the buffer.
#pragma once

#include <cstdint>
#include <optional>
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
