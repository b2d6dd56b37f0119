# Run as a build step: writes OUTPUT, a C++ source that defines the bytes of INPUT as
#   extern const unsigned char SYMBOL[];  extern const std::size_t SYMBOL_SIZE;
# in namespace qv::embedded, so the program carries the file instead of reading it at run time.
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedBytes.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 16 bytes a line keeps the generated file readable; CMake's regular expressions have no {16}.
string(REPEAT "0x..," 16 line_of_bytes)
string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by cmake/EmbedBytes.cmake; do not edit.
#include <cstddef>

namespace qv::embedded {

// A trailing zero keeps the array non-empty for an empty file; it is not counted in the size.
extern const unsigned char ${SYMBOL}[] = {
    ${bytes}0x00};
extern const std::size_t ${SYMBOL}_SIZE = ${size};

}  // namespace qv::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
