# A Windows module of ours carries its version block: the product's name and
# version, the company, what the file is, and its own file name.
#   cmake -DFILE=<dll or exe> -DVERSION=<project version> -P check_version_resource.cmake
cmake_policy(VERSION 3.25)
# Only the plain texts: a list of every run of bytes would split on the
# semicolons and brackets of binary data.
file(STRINGS ${FILE} strings ENCODING UTF-16LE REGEX "^[A-Za-z0-9 ._:(),'-]+$")
get_filename_component(name ${FILE} NAME)
set(wanted ProductName Kestrun_IO ProductVersion ${VERSION} FileVersion ${VERSION} OriginalFilename ${name})
while(wanted)
    list(POP_FRONT wanted key value)
    list(FIND strings ${key} at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${FILE}: no ${key} in its version block")
    endif()
    math(EXPR at "${at} + 1")
    list(GET strings ${at} found)
    if(NOT found STREQUAL value)
        message(FATAL_ERROR "${FILE}: ${key} is '${found}', wanted '${value}'")
    endif()
endwhile()
foreach(key CompanyName FileDescription)
    list(FIND strings ${key} at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${FILE}: no ${key} in its version block")
    endif()
endforeach()
message(STATUS "${FILE}: version block of ${name} ${VERSION}")
