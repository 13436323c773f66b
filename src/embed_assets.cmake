# Writes a C++ source holding the page's files as byte arrays, so the page is served from memory.
# Usage: cmake -DOUT=file.cpp -DUI_DIR=ui -P embed_assets.cmake
set(ASSETS
  "/assets/javascript.svg|image/svg+xml|assets/javascript.svg"
  "/styles.css|text/css|styles.css"
  "/index.html|text/html|index.html"
  "/main.js|text/javascript|main.js"
  "/assets/shell-logo.svg|image/svg+xml|assets/shell-logo.svg")

set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 mime)
  list(GET parts 2 file)
  file(READ "${UI_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kAsset${index}[] = {${bytes}0x00};\n")
  string(APPEND table "      {\"${url}\", \"${mime}\", std::string_view(reinterpret_cast<const char*>(kAsset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from ui/ at build time; do not edit.\n#include \"src/page_assets.h\"\n\nnamespace folioscan {\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const shell::Asset> page_assets() {\n  static const shell::Asset kTable[] = {\n${table}  };\n  return kTable;\n}\n\n}  // namespace folioscan\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
