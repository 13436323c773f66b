// Token filters: steps that an analyzer applies to every token of its tokenizer, in order. A
// filter rewrites the token's text in place or drops the token (the dropped token's position
// stays consumed, so the next kept token shows the gap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/tokenizer/token.h"

struct sb_stemmer;

namespace vantrel {

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  // Rewrites the token; false drops it.
  virtual bool apply(Token& token) = 0;
  virtual std::unique_ptr<TokenFilter> clone_boxed() const = 0;
};

// Drops tokens whose text is `limit` bytes or longer.
class LongTokenFilter final : public TokenFilter {
 public:
  explicit LongTokenFilter(size_t limit) : limit_(limit) {}
  bool apply(Token& token) override { return token.text.size() < limit_; }
  std::unique_ptr<TokenFilter> clone_boxed() const override;

 private:
  size_t limit_;
};

// Lower-cases character by character: ASCII A-Z in place; U+0080..U+00BF unchanged; from U+00C0
// on the character's full lower-case mapping, without context (so a final capital sigma becomes
// σ, never ς). Bytes that are not valid UTF-8 are kept as they are.
class LowercaseFilter final : public TokenFilter {
 public:
  LowercaseFilter() { spare_.reserve(50); }
  bool apply(Token& token) override;
  std::unique_ptr<TokenFilter> clone_boxed() const override;

 private:
  std::string spare_;
};

// Lower-cases `text` by the rule of `LowercaseFilter`.
std::string to_lowercase(std::string_view text);

enum class StemmerLanguage : uint8_t { English };

// Replaces the token by its Snowball stem.
class StemFilter final : public TokenFilter {
 public:
  explicit StemFilter(StemmerLanguage language);
  ~StemFilter() override;
  StemFilter(const StemFilter&) = delete;
  StemFilter& operator=(const StemFilter&) = delete;

  bool apply(Token& token) override;
  std::unique_ptr<TokenFilter> clone_boxed() const override;

 private:
  StemmerLanguage language_;
  sb_stemmer* stemmer_;  // owned; the library's stemmers are not thread-safe, one per filter
  std::string spare_;
};

}  // namespace vantrel
