# Writes the console page into a C++ source file as a byte array, so that the simulator serves
# it without looking for files at run time.
#   cmake -DIN=console.html -DOUT=console_page.cpp -P embed_page.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from console.html by embed_page.cmake; do not edit.
#include <string_view>

namespace sim {
namespace {
const char kPage[] = {
    ${bytes}'\\0'};
}  // namespace
std::string_view consolePage() { return {kPage, ${size}}; }
}  // namespace sim
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
