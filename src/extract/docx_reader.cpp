// Word (docx) text: the runs of the main document part, joined as written.
#include "src/extract/docx_reader.h"

#include <iterator>

#include "src/extract/xml_reader.h"
#include "src/extract/zip_archive.h"

namespace folioscan {

namespace {

// The vocabularies whose elements carry text, in their transitional and strict namespaces.
enum class Vocabulary { Word, Math, Drawing, Other };

constexpr std::string_view kNamespaces[] = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
    "http://schemas.openxmlformats.org/officeDocument/2006/math",
    "http://purl.oclc.org/ooxml/officeDocument/math",
    "http://schemas.openxmlformats.org/drawingml/2006/main",
    "http://purl.oclc.org/ooxml/drawingml/main",
};
constexpr Vocabulary kVocabularies[] = {Vocabulary::Word, Vocabulary::Word,    Vocabulary::Math,
                                        Vocabulary::Math, Vocabulary::Drawing, Vocabulary::Drawing};
static_assert(std::size(kNamespaces) == std::size(kVocabularies));

// An element name as the walk needs it: its vocabulary and its local part.
struct Name {
  Vocabulary vocabulary;
  std::string_view local;
};

Name name_of(const XmlNamespaces& namespaces, std::string_view qualified) {
  // Names are short: a plain loop finds the colon sooner than a library call.
  std::size_t colon = 0;
  while (colon < qualified.size() && qualified[colon] != ':') ++colon;
  const bool prefixed = colon < qualified.size();
  const std::string_view prefix = prefixed ? qualified.substr(0, colon) : std::string_view();
  const std::string_view local = prefixed ? qualified.substr(colon + 1) : qualified;
  const int ns = namespaces.of_prefix(prefix);
  if (ns >= 0) return {kVocabularies[ns], local};
  if (ns == XmlNamespaces::kUndeclared) {
    // Some generators leave the declarations out; there the usual prefixes keep their usual
    // meaning rather than the document losing its text.
    if (prefix == "w") return {Vocabulary::Word, local};
    if (prefix == "m") return {Vocabulary::Math, local};
    if (prefix == "a") return {Vocabulary::Drawing, local};
  }
  return {Vocabulary::Other, local};
}

// Run text, and the text of math and drawings; not deleted text ("delText") or field codes
// ("instrText"), which stay out of the index.
bool is_text_element(Vocabulary vocabulary, std::string_view local) {
  return local == "t" && vocabulary != Vocabulary::Other;
}

// A paragraph of the body, a table cell or a text box, or of drawing text.
bool is_paragraph(Vocabulary vocabulary, std::string_view local) {
  return local == "p" && (vocabulary == Vocabulary::Word || vocabulary == Vocabulary::Drawing);
}

// How many events pass between two looks at the stop request.
constexpr int kEventsPerLook = 4096;

}  // namespace

ExtractResult<std::string> docx_body_text(std::string_view document_xml, ExtractLimits& limits) {
  XmlReader reader(document_xml);
  XmlNamespaces namespaces(kNamespaces);
  std::string text;
  bool in_text = false;
  // Inside a paragraph's list of tab stops, whose "tab" elements are no tabs of the text.
  bool in_tab_stops = false;
  // Inside the old place of moved text: Word shows it only as a deletion, and the text is read
  // at its new place.
  int in_moved_away = 0;
  int until_look = kEventsPerLook;
  std::size_t charged = 0;
  auto look = [&]() -> ExtractResult<void> {
    auto within = limits.charge(text.size() - charged);
    charged = text.size();
    if (within) within = limits.check_stop();
    return within;
  };
  for (;;) {
    if (--until_look == 0) {
      until_look = kEventsPerLook;
      if (auto go_on = look(); !go_on) return tl::unexpected(go_on.error());
    }
    auto event = reader.next();
    if (!event) return tl::unexpected(ExtractError::msg(event.error()));
    switch (event->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        namespaces.enter(event->content);
        const auto [vocabulary, local] = name_of(namespaces, event->name);
        const bool start = event->kind == XmlEventKind::Start;
        if (!start) namespaces.leave();
        if (start && is_text_element(vocabulary, local)) in_text = true;
        if (vocabulary != Vocabulary::Word) break;
        // An empty "moveFrom" marks a moved paragraph mark and wraps nothing.
        if (start && local == "moveFrom") ++in_moved_away;
        if (start && local == "tabs") in_tab_stops = true;
        if (in_moved_away > 0) break;
        // Characters written as elements inside a run. A soft hyphen only shows where a line
        // breaks, so it adds nothing.
        if ((local == "tab" && !in_tab_stops) || local == "ptab") text.push_back('\t');
        if (local == "br" || local == "cr") text.push_back('\n');
        if (local == "noBreakHyphen") text.push_back('-');
        break;
      }
      case XmlEventKind::End: {
        const auto [vocabulary, local] = name_of(namespaces, event->name);
        namespaces.leave();
        if (is_text_element(vocabulary, local)) in_text = false;
        if (is_paragraph(vocabulary, local)) text.push_back('\n');
        if (vocabulary != Vocabulary::Word) break;
        if (local == "tabs") in_tab_stops = false;
        if (local == "moveFrom" && in_moved_away > 0) --in_moved_away;
        break;
      }
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        // Runs join as written: a word split by formatting stays one word, and the spaces
        // inside a run are the document's own.
        if (in_text && in_moved_away == 0) text.append(event->content);
        break;
      case XmlEventKind::Reference:
        // A reference that names no character adds nothing.
        if (in_text && in_moved_away == 0) append_reference(text, event->content);
        break;
      case XmlEventKind::Eof:
        if (auto go_on = look(); !go_on) return tl::unexpected(go_on.error());
        return text;
      default:
        break;
    }
  }
}

ExtractResult<std::string> docx_body_text(std::string_view document_xml) {
  ExtractLimits limits;
  return docx_body_text(document_xml, limits);
}

ExtractResult<std::string> extract_docx_text(const std::filesystem::path& path,
                                             ExtractLimits& limits) {
  auto archive = ZipArchive::open(path);
  if (!archive) return tl::unexpected(archive.error());
  auto xml = archive->read("word/document.xml");
  if (!xml) return tl::unexpected(xml.error());
  return docx_body_text(*xml, limits);
}

ExtractResult<std::string> extract_docx_text(const std::filesystem::path& path) {
  ExtractLimits limits;
  return extract_docx_text(path, limits);
}

}  // namespace folioscan
