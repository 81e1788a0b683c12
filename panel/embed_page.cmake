# cmake -DINPUT=page.html -DOUTPUT=page.cc -P embed_page.cmake
# Writes PanelPage() with the page's bytes as an array, so that no byte of
# the page can end a string literal early.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from panel/index.html by panel/embed_page.cmake.
#include \"panel/panel.h\"

namespace torq {
namespace host {

namespace {
const unsigned char kPage[${size} + 1] = {
${bytes}0x00};
}  // namespace

std::string_view PanelPage() { return std::string_view(reinterpret_cast<const char*>(kPage), ${size}); }

}  // namespace host
}  // namespace torq
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
