// `Facet`: a hierarchical category such as /europe/france. It is held as its encoded path: the
// segments joined by the NUL character, the root being the empty text. The encoded path is the
// facet's stored value and the value of its terms; the display form is "/a/b" with '/' and '\'
// inside segments shown as "\/".
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class Facet {
 public:
  static constexpr char kSeparator = '\0';

  // The root facet.
  Facet() = default;
  static Facet root() { return Facet(); }
  // From an encoded path, taken as it is (stored values are not validated).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }
  static Facet from_segments(const std::vector<std::string_view>& segments);

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }

  // "/a/b\/c".
  std::string to_string() const;
  // "Facet(/a/b\/c)".
  std::string debug() const;

  friend bool operator==(const Facet&, const Facet&) = default;
  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace vantrel
