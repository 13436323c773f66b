// Plain text of a web page: tags dropped, white space runs joined into single spaces.
#pragma once

#include <string>
#include <string_view>

namespace folioscan {

// Drops everything from a '<' to the next '>', and every '>'; references stay as written.
std::string strip_tags(std::string_view html);

// Splits at runs of Unicode white space and joins the non-empty pieces with one space.
std::string join_whitespace(std::string_view text);

bool is_unicode_whitespace(char32_t c);

}  // namespace folioscan
