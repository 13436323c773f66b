// The embedded page: "index.html", "main.js", "styles.css" and two icons, compiled into the
// program from ui/ and served to the web view from memory.
#pragma once

#include <span>

#include "src/shell/shell.h"

namespace folioscan {

std::span<const shell::Asset> page_assets();

}  // namespace folioscan
