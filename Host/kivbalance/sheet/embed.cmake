# Writes OUTPUT, a C++ source defining each NAME=FILE of FILES as a
# null-ended char array NAME in namespace kiv, so that the contact sheet's
# script and style sheet are built into kivbalance and read as the files
# they are in the tree.
#
#   cmake -DOUTPUT=SheetFiles.cpp "-DFILES=kSheetScript=review.js;..." -P embed.cmake
set(text "// Made by embed.cmake from the files of Host/kivbalance/sheet: edit those.\n")
string(APPEND text "#include \"SheetFiles.h\"\n\nnamespace kiv {\n")
foreach(entry IN LISTS FILES)
  string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "embed.cmake: '${entry}' is not NAME=FILE")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(file ${CMAKE_MATCH_2})
  # The files go inside <script> and <style> elements, which such a text
  # would end.
  file(READ ${file} plain)
  string(TOLOWER "${plain}" plain)
  string(FIND "${plain}" "</script" script)
  string(FIND "${plain}" "</style" style)
  if(NOT script EQUAL -1 OR NOT style EQUAL -1)
    message(FATAL_ERROR "embed.cmake: ${file} would end the element it goes in")
  endif()
  file(READ ${file} bytes HEX)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND text "\nextern const char ${name}[] = {\n  ${bytes}0x00};\n")
endforeach()
string(APPEND text "\n}  // namespace kiv\n")
file(WRITE ${OUTPUT} "${text}")
