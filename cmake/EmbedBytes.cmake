# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P EmbedBytes.cmake
# Writes a header that holds the file's bytes, exactly, as
#   inline constexpr unsigned char NAME[] = {...};  (no terminating zero)
# so that a file kept in its own language (a page's HTML) is built into a
# program unchanged, whatever characters it holds.
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Lines of 16 bytes keep the header readable in a diff tool.
# (CMake's expressions have no counted repeats.)
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 _line)
string(REGEX REPLACE "(${_line})" "\\1\n  " _bytes "${_bytes}")
get_filename_component(_source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Made by the build from ${_source}: edit that file, not this one.\n"
  "#pragma once\n\n"
  "inline constexpr unsigned char ${NAME}[] = {\n  ${_bytes}\n};\n")
# Unchanged output keeps its time stamp: what includes it is not rebuilt.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
