// Fuzz target: the XML tokenizer in both modes and every reader built on it (Word body,
// workbook sheets and shared strings, OpenDocument content, relationships).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/extract/docx_reader.h"
#include "src/extract/ods_workbook.h"
#include "src/extract/ooxml_package.h"
#include "src/extract/xlsx_workbook.h"
#include "src/extract/xml_reader.h"

// The same bytes go through the tokenizer twice, without and with text trimming, until it reports
// an error or Eof; each start tag also goes through both attribute lookups. The bytes are then fed
// to every reader as it would parse a whole part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (bool trim : {false, true}) {
    folioscan::XmlReader reader(xml, {.trim_text = trim});
    for (;;) {
      auto event = reader.next();
      if (!event || event->kind == folioscan::XmlEventKind::Eof) break;
      if (event->kind == folioscan::XmlEventKind::Start) {
        (void)folioscan::xml_attribute(event->content, "r");
        (void)folioscan::xml_attribute_local(event->content, "id");
      }
    }
  }
  (void)folioscan::docx_body_text(xml);
  auto strings = folioscan::parse_xlsx_shared_strings(xml);
  // When the input is not a usable shared-strings part, a table of one string is used instead, so
  // that shared-string cells still have an entry at index 0.
  auto shared = std::make_shared<const std::vector<std::string>>(
      strings ? std::move(*strings) : std::vector<std::string>{"s"});
  if (auto cells = folioscan::parse_xlsx_sheet(xml, shared)) {
    // The cells are sorted and each one's text is rendered into one reused scratch buffer.
    cells->sort();
    std::string scratch;
    for (std::size_t i = 0; i < cells->size(); ++i) (void)cells->text(i, scratch);
  }
  (void)folioscan::parse_ods_content(xml);
  (void)folioscan::parse_relationships(xml);
  (void)folioscan::unescape_ooxml(xml);
  return 0;
}
