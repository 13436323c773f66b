// The tokenizers that split a text into tokens before any filter runs: the raw tokenizer (the
// whole text is one token), the whitespace tokenizer (runs between ASCII white space) and the
// simple tokenizer (runs of alphanumeric characters).
#pragma once

#include <memory>
#include <string_view>

#include "engine/tokenizer/token.h"
#include "engine/tokenizer/token_stream.h"

namespace vantrel {

// A tokenizer writes its tokens into a token owned by its analyzer; the stream it returns
// borrows that token and the text.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text, Token& token) = 0;
  virtual std::unique_ptr<Tokenizer> clone_boxed() const = 0;
};

class RawTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text, Token& token) override;
  std::unique_ptr<Tokenizer> clone_boxed() const override;
};

class WhitespaceTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text, Token& token) override;
  std::unique_ptr<Tokenizer> clone_boxed() const override;
};

class SimpleTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text, Token& token) override;
  std::unique_ptr<Tokenizer> clone_boxed() const override;
};

// ASCII white space as the whitespace tokenizer sees it: tab, line feed, form feed, carriage
// return and space (not vertical tab).
inline bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Alphanumeric as the simple tokenizer sees it: ASCII letters and digits, characters with the
// Unicode property Alphabetic, and numeric characters (Nd, Nl, No) from U+00B2 on.
bool is_alphanumeric(char32_t c);

}  // namespace vantrel
