// Word (docx) text: the runs of the main document part.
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

}  // namespace

tl::expected<std::string, std::string> docx_body_text(std::string_view document_xml) {
  XmlReader reader(document_xml, {.trim_text = true});
  std::string text;
  bool in_text = false;
  for (;;) {
    auto event = reader.next();
    if (!event) return tl::unexpected(event.error());
    switch (event->kind) {
      case XmlEventKind::Start:
        if (is_text_element(event->name)) in_text = true;
        break;
      case XmlEventKind::End:
        if (is_text_element(event->name)) in_text = false;
        break;
      case XmlEventKind::Text:
        if (in_text) {
          text.append(event->content);
          text.push_back(' ');
        }
        break;
      case XmlEventKind::Eof:
        return text;
      default:
        // References add no text: the character data on either side stays two runs.
        break;
    }
  }
}

ExtractResult<std::string> extract_docx_text(const std::filesystem::path& path) {
  auto archive = ZipArchive::open(path);
  if (!archive) return tl::unexpected(archive.error());
  auto xml = archive->read("word/document.xml");
  if (!xml) return tl::unexpected(xml.error());
  auto text = docx_body_text(*xml);
  if (!text) return tl::unexpected(ExtractError::msg(text.error()));
  return std::move(*text);
}

}  // namespace folioscan
