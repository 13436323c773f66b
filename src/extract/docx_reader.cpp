// Word (docx) text: the runs of the main document part, joined as written.
#include "src/extract/docx_reader.h"

#include "src/extract/xml_reader.h"
#include "src/extract/zip_archive.h"

namespace folioscan {

namespace {

// Run text "w:t" and any other "*:t" (math, drawing text), but not "w:delText" or
// "w:instrText": deleted text and field codes stay out of the index.
bool is_text_element(std::string_view name) {
  return name == "w:t" || (name.size() >= 2 && name.ends_with(":t"));
}

// A paragraph of the body, a table cell or a text box ("w:p"), or of drawing text ("a:p").
bool is_paragraph(std::string_view name) { return name.size() >= 2 && name.ends_with(":p"); }

// How many events pass between two looks at the stop request.
constexpr int kEventsPerLook = 4096;

}  // namespace

ExtractResult<std::string> docx_body_text(std::string_view document_xml, ExtractLimits& limits) {
  XmlReader reader(document_xml);
  std::string text;
  bool in_text = false;
  // Inside a paragraph's list of tab stops, whose "w:tab" elements are no tabs of the text.
  bool in_tab_stops = false;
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
        if (is_text_element(event->name)) in_text = true;
        if (event->name == "w:tabs") in_tab_stops = true;
        [[fallthrough]];
      case XmlEventKind::Empty:
        // Tabs and line breaks inside a run are white space of the text.
        if (event->name == "w:tab" && !in_tab_stops) text.push_back('\t');
        if (event->name == "w:br" || event->name == "w:cr") text.push_back('\n');
        break;
      case XmlEventKind::End:
        if (is_text_element(event->name)) in_text = false;
        if (event->name == "w:tabs") in_tab_stops = false;
        if (is_paragraph(event->name)) text.push_back('\n');
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        // Runs join as written: a word split by formatting stays one word, and the spaces
        // inside a run are the document's own.
        if (in_text) text.append(event->content);
        break;
      case XmlEventKind::Reference:
        // A reference that names no character adds nothing.
        if (in_text) append_reference(text, event->content);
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
