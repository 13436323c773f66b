// Legacy Word (Word 97-2003 binary) documents.
#include "src/extract/word_document.h"

#include "src/extract/byte_cursor.h"
#include "src/extract/compound_file.h"
#include "src/extract/file_bytes.h"
#include "src/extract/utf8.h"

namespace folioscan {

namespace {

constexpr uint16_t kWordIdent = 0xA5EC;
constexpr uint16_t kFirstWord97Version = 0x00C1;
constexpr uint16_t kEncryptedFlag = 0x0100;
constexpr uint16_t kTable1Flag = 0x0200;
constexpr std::size_t kClxIndex = 33;  // fcClx/lcbClx in the FC/LCB pairs

// How many characters pass between two looks at the stop request and the time budget.
constexpr uint64_t kUnitsPerLook = uint64_t{1} << 16;

tl::unexpected<ExtractError> error(std::string text) {
  return tl::unexpected(ExtractError::msg("Word document: " + std::move(text)));
}

// The document's text from the bytes of its compound file; `limits`, when given, are asked
// between the steps and as the text is copied.
ExtractResult<WordDocument> read_word_document(std::vector<uint8_t> file_bytes,
                                               const ExtractLimits* limits) {
  auto look = [&]() -> ExtractResult<void> {
    if (!limits) return {};
    return limits->check_stop();
  };
  auto file = CompoundFile::open(std::move(file_bytes));
  if (!file) return tl::unexpected(ExtractError::msg(file.error()));
  if (auto go_on = look(); !go_on) return tl::unexpected(go_on.error());
  auto stream = file->read_stream("WordDocument");
  if (!stream) return error("no WordDocument stream");
  const std::vector<uint8_t>& doc = *stream;

  ByteCursor fib(doc);
  uint16_t ident = fib.u16();
  uint16_t version = fib.u16();
  fib.skip(6);
  uint16_t flags = fib.u16();
  if (fib.failed() || ident != kWordIdent) return error("not a Word document");
  if (flags & kEncryptedFlag) {
    return tl::unexpected(
        ExtractError{ExtractError::Kind::Encrypted, "Word document: the document is encrypted"});
  }
  if (version < kFirstWord97Version) return error("Word versions before 97 are not supported");

  // After the fixed 32-byte base come three counted arrays: 16-bit values, 32-bit values
  // (ccpText is the fourth) and the FC/LCB pairs that locate the piece table.
  ByteCursor cur(doc, 32);
  uint16_t csw = cur.u16();
  cur.skip(std::size_t{csw} * 2);
  uint16_t cslw = cur.u16();
  std::size_t lw_start = cur.pos();
  cur.skip(std::size_t{cslw} * 4);
  uint16_t pairs = cur.u16();
  std::size_t pairs_start = cur.pos();
  if (cur.failed() || cslw < 4 || pairs <= kClxIndex) return error("damaged file information");
  ByteCursor lw(doc, lw_start + 12);
  int32_t ccp_text = static_cast<int32_t>(lw.u32());
  ByteCursor clx_pos(doc, pairs_start + kClxIndex * 8);
  uint32_t fc_clx = clx_pos.u32();
  uint32_t lcb_clx = clx_pos.u32();
  if (lw.failed() || clx_pos.failed() || ccp_text < 0) return error("damaged file information");

  auto table = file->read_stream((flags & kTable1Flag) ? "1Table" : "0Table");
  if (!table) return error("missing table stream");
  if (uint64_t{fc_clx} + lcb_clx > table->size() || lcb_clx == 0) {
    return error("piece table outside the table stream");
  }
  if (auto go_on = look(); !go_on) return tl::unexpected(go_on.error());
  std::span<const uint8_t> clx = std::span<const uint8_t>(*table).subspan(fc_clx, lcb_clx);

  // Formatting blocks (0x01) come first; the piece table (0x02) follows.
  ByteCursor c(clx);
  std::span<const uint8_t> plc;
  while (c.ok() && c.remaining() > 0) {
    uint8_t kind = c.u8();
    if (kind == 0x01) {
      c.skip(c.u16());
    } else if (kind == 0x02) {
      uint32_t len = c.u32();
      plc = c.bytes(len);
      break;
    } else {
      return error("damaged piece table");
    }
  }
  if (c.failed() || plc.size() < 4 || (plc.size() - 4) % 12 != 0) {
    return error("damaged piece table");
  }
  const std::size_t pieces = (plc.size() - 4) / 12;

  // Every character occupies at least one byte of the stream, so the text can never be longer
  // than the stream; this also stops overlapping pieces from multiplying the output.
  const uint64_t limit = std::min<uint64_t>(static_cast<uint32_t>(ccp_text), doc.size());
  std::vector<uint16_t> text;
  ByteCursor cps(plc);
  ByteCursor pcds(plc, (pieces + 1) * 4);
  uint32_t cp_start = cps.u32();
  // A piece costs a step even when it is empty: a table of millions of them takes time too.
  uint64_t since_look = 0;
  auto pace = [&](uint64_t steps) -> ExtractResult<void> {
    since_look += steps;
    if (since_look < kUnitsPerLook) return {};
    since_look = 0;
    return look();
  };
  for (std::size_t i = 0; i < pieces && text.size() < limit; ++i) {
    uint32_t cp_end = cps.u32();
    pcds.u16();
    uint32_t fc = pcds.u32();
    pcds.u16();
    if (cp_end < cp_start) return error("damaged piece table");
    uint64_t count = std::min<uint64_t>(cp_end - cp_start, limit - text.size());
    cp_start = cp_end;
    const bool compressed = fc & 0x40000000;
    const uint64_t offset = compressed ? (fc & 0x3FFFFFFF) / 2 : (fc & 0x3FFFFFFF);
    const uint64_t bytes = compressed ? count : count * 2;
    if (offset + bytes > doc.size()) return error("text piece outside the document stream");
    if (auto go_on = pace(1); !go_on) return tl::unexpected(go_on.error());
    // A long piece is copied in slices, with a look between them.
    for (uint64_t first = 0; first < count;) {
      const uint64_t end = std::min(count, first + kUnitsPerLook);
      std::size_t at = text.size();
      text.resize(at + static_cast<std::size_t>(end - first));
      for (uint64_t k = first; k < end; ++k, ++at) {
        text[at] =
            compressed
                ? static_cast<uint16_t>(cp1252_to_unicode(doc[offset + k]))
                : static_cast<uint16_t>(doc[offset + 2 * k] | (doc[offset + 2 * k + 1] << 8));
      }
      if (auto go_on = pace(end - first); !go_on) return tl::unexpected(go_on.error());
      first = end;
    }
  }
  if (cps.failed() || pcds.failed()) return error("damaged piece table");
  return WordDocument(std::move(text));
}

}  // namespace

tl::expected<WordDocument, std::string> parse_word_document(std::vector<uint8_t> file_bytes) {
  auto document = read_word_document(std::move(file_bytes), nullptr);
  if (!document) return tl::unexpected(std::move(document.error().message));
  return std::move(*document);
}

tl::expected<WordDocument, std::string> parse_word_document(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(bytes.error().message);
  return parse_word_document(std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

std::string WordDocument::plain_text() const { return *render(nullptr); }

ExtractResult<std::string> WordDocument::plain_text(ExtractLimits& limits) const {
  return render(&limits);
}

ExtractResult<std::string> WordDocument::render(ExtractLimits* limits) const {
  std::string out;
  out.reserve(text_.size());
  // Fields nest: each level is in its code part until the separator, then in its result.
  std::vector<bool> in_code;
  std::size_t code_levels = 0;
  std::vector<uint16_t> run;
  auto flush = [&] {
    append_utf16(out, run);
    run.clear();
  };
  std::size_t charged = 0;
  // Charges the text rendered so far and asks the stop request. A run that ends inside a
  // surrogate pair waits for its other half.
  auto look = [&]() -> ExtractResult<void> {
    if (!limits) return {};
    if (run.empty() || run.back() < 0xD800 || run.back() > 0xDBFF) flush();
    auto within = limits->charge(out.size() - charged);
    charged = out.size();
    if (within) within = limits->check_stop();
    return within;
  };
  std::size_t until_look = kUnitsPerLook;
  for (uint16_t u : text_) {
    if (--until_look == 0) {
      until_look = kUnitsPerLook;
      if (auto go_on = look(); !go_on) return tl::unexpected(go_on.error());
    }
    if (u == 0x13) {
      in_code.push_back(true);
      ++code_levels;
      continue;
    }
    if (u == 0x14) {
      if (!in_code.empty() && in_code.back()) {
        in_code.back() = false;
        --code_levels;
      }
      continue;
    }
    if (u == 0x15) {
      if (!in_code.empty()) {
        if (in_code.back()) --code_levels;
        in_code.pop_back();
      }
      continue;
    }
    if (code_levels > 0) continue;
    if (u >= 0x20) {
      run.push_back(u);
      continue;
    }
    switch (u) {
      case 0x0D:  // paragraph end
      case 0x0B:  // line break
      case 0x0C:  // page or section break
      case 0x0E:  // column break
        run.push_back('\n');
        break;
      case 0x07:  // table cell or row end
      case 0x09:
        run.push_back('\t');
        break;
      case 0x1E:  // non-breaking hyphen
        run.push_back('-');
        break;
      default:  // optional hyphens, anchors of pictures and notes
        break;
    }
  }
  flush();
  if (auto go_on = look(); !go_on) return tl::unexpected(go_on.error());
  return out;
}

ExtractResult<std::string> extract_doc_text(const std::filesystem::path& path,
                                            ExtractLimits& limits) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return tl::unexpected(bytes.error());
  if (auto go_on = limits.check_stop(); !go_on) return tl::unexpected(go_on.error());
  auto document = read_word_document(std::vector<uint8_t>(bytes->begin(), bytes->end()), &limits);
  if (!document) return tl::unexpected(document.error());
  return document->plain_text(limits);
}

}  // namespace folioscan
