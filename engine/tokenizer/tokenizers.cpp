/*
 * Splits text into tokens written into a borrowed token. The raw stream reports the whole text
 * once. One run-based stream, parameterized by a per-character test, serves both the whitespace
 * tokenizer (bytes that are not ASCII white space) and the simple tokenizer (alphanumeric UTF-8
 * characters). The tokenizers hold no state, so clone_boxed only makes a new one.
 */
#include "engine/tokenizer/tokenizers.h"

#include <unicode/uchar.h>

#include "engine/common/utf8.h"

namespace vantrel {

bool is_alphanumeric(char32_t c) {
  // ASCII is decided by ranges alone; every code point above goes to ICU.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // A code point from U+0080 to U+00B1 that is not Alphabetic is rejected before the number
  // categories are consulted.
  if (c < 0xB2) return false;
  int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

class RawTokenStream final : public TokenStream {
 public:
  // Because the token is filled at construction, even an empty text yields one token, with offsets
  // 0 to 0.
  RawTokenStream(std::string_view text, Token& token) : token_(token) {
    // The raw token is filled at once; advancing only reports it.
    token_.text.assign(text);
    token_.offset_from = 0;
    token_.offset_to = text.size();
    token_.position = 0;
    token_.position_length = 1;
  }
  bool advance() override {
    // The first call returns true and every later call returns false.
    bool result = !consumed_;
    consumed_ = true;
    return result;
  }
  const Token& current_token() const override { return token_; }
  Token& current_token_mut() override { return token_; }

 private:
  Token& token_;
  bool consumed_ = false;
};

// Shared by the whitespace and simple tokenizers: a token is a maximal run of characters for
// which `InToken` holds.
template <class InToken>
class RunTokenStream final : public TokenStream {
 public:
  RunTokenStream(std::string_view text, Token& token) : text_(text), token_(token) {}

  bool advance() override {
    // The position grows on every call, including the last one that finds nothing.
    token_.position += 1;
    token_.text.clear();
    while (offset_ < text_.size()) {
      size_t len;
      // The test reports the byte length of the character at offset_, so a multi-byte UTF-8
      // character is skipped or taken whole.
      if (!InToken{}(text_, offset_, len)) {
        offset_ += len;
        continue;
      }
      size_t start = offset_;
      offset_ += len;
      while (offset_ < text_.size() && InToken{}(text_, offset_, len)) offset_ += len;
      token_.offset_from = start;
      token_.offset_to = offset_;
      // Example with the whitespace test on "  ab c": bytes 0 and 1 are skipped and the first
      // token is "ab" with offsets 2 to 4. The next call skips byte 4 and yields "c" with offsets
      // 5 to 6.
      token_.text.assign(text_.substr(start, offset_ - start));
      return true;
    }
    return false;
  }
  const Token& current_token() const override { return token_; }
  Token& current_token_mut() override { return token_; }

 private:
  std::string_view text_;
  Token& token_;
  size_t offset_ = 0;
};

// White space is ASCII only, and no byte of a multi-byte sequence is ASCII, so bytes suffice.
struct NotWhitespace {
  bool operator()(std::string_view text, size_t at, size_t& len) const {
    len = 1;
    return !is_ascii_whitespace(text[at]);
  }
};

struct Alphanumeric {
  bool operator()(std::string_view text, size_t at, size_t& len) const {
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      len = 1;
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    utf8::Decoded d = utf8::decode(text, at);
    len = d.len;
    // A byte sequence that does not decode counts as a separator and is stepped over by the
    // decoder's length.
    return d.valid && is_alphanumeric(d.code_point);
  }
};

}  // namespace

std::unique_ptr<TokenStream> RawTokenizer::token_stream(std::string_view text, Token& token) {
  return std::make_unique<RawTokenStream>(text, token);
}
std::unique_ptr<Tokenizer> RawTokenizer::clone_boxed() const {
  return std::make_unique<RawTokenizer>();
}

std::unique_ptr<TokenStream> WhitespaceTokenizer::token_stream(std::string_view text,
                                                               Token& token) {
  return std::make_unique<RunTokenStream<NotWhitespace>>(text, token);
}
std::unique_ptr<Tokenizer> WhitespaceTokenizer::clone_boxed() const {
  return std::make_unique<WhitespaceTokenizer>();
}

std::unique_ptr<TokenStream> SimpleTokenizer::token_stream(std::string_view text, Token& token) {
  return std::make_unique<RunTokenStream<Alphanumeric>>(text, token);
}
std::unique_ptr<Tokenizer> SimpleTokenizer::clone_boxed() const {
  return std::make_unique<SimpleTokenizer>();
}

}  // namespace vantrel
