# Fails when a directory appears twice in DIRECTORIES (a ;-list).
#   cmake -DDIRECTORIES=a;b;... -P distinct.cmake
set(unique ${DIRECTORIES})
list(REMOVE_DUPLICATES unique)
list(LENGTH DIRECTORIES all)
list(LENGTH unique distinct)
if(NOT all EQUAL distinct)
  message(FATAL_ERROR "unit tests share working directories: ${DIRECTORIES}")
endif()
