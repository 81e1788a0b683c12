# cmake -DSOURCE_DIR=DIR -DFILES="a.html;js/b.js" -DOUTPUT=files.cc -P embed_files.cmake
# Writes the table of PanelFiles() with each file's bytes as an array, so
# that no byte of a file can end a string literal early.
set(arrays "")
set(rows "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[${size} + 1] = {\n${bytes}0x00};\n")
  string(APPEND rows "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the files of panel/ by panel/embed_files.cmake.
#include \"panel/panel_files.h\"

namespace torq {
namespace host {

namespace {
${arrays}}  // namespace

const std::vector<EmbeddedFile>& EmbeddedPanelFiles() {
  static const std::vector<EmbeddedFile> files = {
${rows}  };
  return files;
}

}  // namespace host
}  // namespace torq
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
