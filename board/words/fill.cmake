# Fills a template's @NAME@ placeholders with the board's words, at build
# time (see kestrun_board_words() in ../CMakeLists.txt):
#   cmake -DWORDS=FILE -DTEMPLATE=FILE -DOUTPUT=FILE -P fill.cmake
# WORDS is what kestrun-board-words wrote. A placeholder it has no words for
# is an error, so that a template cannot silently keep one.
include(${WORDS})
file(READ ${TEMPLATE} text)
string(REGEX MATCHALL "@[A-Z_]+@" placeholders "${text}")
foreach(placeholder IN LISTS placeholders)
    string(REGEX REPLACE "^@(.*)@$" "\\1" name "${placeholder}")
    if(NOT DEFINED ${name})
        message(FATAL_ERROR "${TEMPLATE}: no board words named ${placeholder}")
    endif()
endforeach()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
