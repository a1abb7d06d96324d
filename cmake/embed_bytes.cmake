# cmake -DIN=file -DOUT=source.cpp -DNAME=symbol -P embed_bytes.cmake
# Writes a C++ source holding the file's bytes as `const unsigned char NAME[]`
# (followed by one NUL that NAME_size does not count).
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
  "extern const unsigned char ${NAME}[];\nextern const size_t ${NAME}_size;\n"
  "const unsigned char ${NAME}[] = {\n${_bytes}0x00};\n"
  "const size_t ${NAME}_size = ${_size};\n")
file(RENAME ${OUT}.tmp ${OUT})
