/*
 * Does the filters' work on each token. LowercaseFilter rewrites ASCII text in place and otherwise
 * rebuilds it into a spare buffer, then swaps the two, so both keep their capacity across tokens;
 * StemFilter makes the same swap with the stemmer's output. Characters from U+00C0 on are lowered
 * one at a time through ICU's root-locale case map, opened once and shared.
 */
#include "engine/tokenizer/token_filters.h"

#include <libstemmer.h>
#include <unicode/ucasemap.h>

#include <cstdint>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"

namespace vantrel {

std::unique_ptr<TokenFilter> LongTokenFilter::clone_boxed() const {
  return std::make_unique<LongTokenFilter>(limit_);
}

namespace {

// Root-locale case mapping; the map is immutable after opening and safe to share.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    VANTREL_ASSERT(U_SUCCESS(status), "Opening the root case map should never fail");
    return m;
  }();
  return map;
}

void append_full_lowercase(std::string_view character, std::string& out) {
  // If the mapping needs more than 32 bytes, ICU reports a failure and the character is kept
  // unchanged.
  char buffer[32];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(root_case_map(), buffer, sizeof(buffer), character.data(),
                                     static_cast<int32_t>(character.size()), &status);
  if (U_FAILURE(status) || len < 0 || static_cast<size_t>(len) > sizeof(buffer)) {
    out.append(character);
    return;
  }
  out.append(buffer, static_cast<size_t>(len));
}

bool all_ascii(std::string_view text) {
  uint8_t any_high = 0;
  // ORs every byte with no early exit; each byte of a non-ASCII UTF-8 character has the high bit
  // set.
  for (char c : text) any_high |= static_cast<uint8_t>(c);
  return (any_high & 0x80) == 0;
}

void lowercase_into(std::string_view text, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::decode(text, i);
    // Invalid bytes are copied d.len at a time, and U+0080 to U+00BF are copied unchanged, so "µ"
    // stays "µ".
    if (!d.valid || d.code_point < 0xC0) {
      out.append(text.substr(i, d.len));
    } else {
      append_full_lowercase(text.substr(i, d.len), out);
    }
    i += d.len;
  }
}

}  // namespace

bool LowercaseFilter::apply(Token& token) {
  if (all_ascii(token.text)) {
    for (char& c : token.text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return true;
  }
  lowercase_into(token.text, spare_);
  std::swap(spare_, token.text);
  return true;
}

std::unique_ptr<TokenFilter> LowercaseFilter::clone_boxed() const {
  return std::make_unique<LowercaseFilter>();
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  lowercase_into(text, out);
  return out;
}

StemFilter::StemFilter(StemmerLanguage language) : language_(language) {
  stemmer_ = sb_stemmer_new("english", "UTF_8");
  VANTREL_ASSERT(stemmer_ != nullptr, "The English stemmer should always be available");
}

StemFilter::~StemFilter() { sb_stemmer_delete(stemmer_); }

bool StemFilter::apply(Token& token) {
  // The stemmer takes an int length; longer text stays unstemmed.
  if (token.text.size() > static_cast<size_t>(INT32_MAX)) return true;
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(token.text.data()),
                      static_cast<int>(token.text.size()));
  // The stemmer fails only when it runs out of memory; the token then stays as it is.
  if (stem == nullptr) return true;
  // The stem lies in memory of the stemmer, so it is copied into spare_ before the swap.
  spare_.assign(reinterpret_cast<const char*>(stem),
                static_cast<size_t>(sb_stemmer_length(stemmer_)));
  std::swap(spare_, token.text);
  return true;
}

std::unique_ptr<TokenFilter> StemFilter::clone_boxed() const {
  return std::make_unique<StemFilter>(language_);
}

}  // namespace vantrel
