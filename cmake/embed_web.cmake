# cmake -DOUTPUT=<file.cpp> -DINPUTS=<a|b|c> -P embed_web.cmake
#   Writes a C++ source that holds each input file's bytes as an array, and a
#   table of them named by "/" and the file's name, for the server to serve.
#   Plain CMake, so that the build needs no other tool.
set(text "// Generated from the web folder at build time; do not edit.\n")
string(APPEND text "#include \"server/http/web.h\"\n\nnamespace ombrix::server::internal {\nnamespace {\n")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "constexpr char kFile${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"/${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "}  // namespace\n\nconst WebFile kWebFiles[] = {\n${table}};\n")
string(APPEND text "const size_t kWebFileCount = ${index};\n\n}  // namespace ombrix::server::internal\n")
file(WRITE "${OUTPUT}" "${text}")
