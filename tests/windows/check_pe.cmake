# A Windows DLL of ours exports exactly the expected names, undecorated (no
# leading underscore, no @n stdcall suffix), and imports nothing but system
# DLLs: the MinGW runtimes are linked in, so none has to ship beside it.
#   -DOBJDUMP=... -DFILE=<dll> -DEXPORTS=<name;name;...> or -DDEF=<.def file>
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)

if(DEF)
    file(READ ${DEF} def)
    string(REGEX REPLACE "^.*EXPORTS" "" def "${def}")
    string(REGEX MATCHALL "[A-Za-z_0-9]+" EXPORTS "${def}")
endif()
list(SORT EXPORTS)

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(exported)
foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND exported ${name})
endforeach()
list(SORT exported)
if(NOT "${exported}" STREQUAL "${EXPORTS}")
    message(FATAL_ERROR "${FILE} exports:\n  ${exported}\nwanted:\n  ${EXPORTS}")
endif()

string(TOLOWER "${ALSO}" ALSO_LOWER)
set(system kernel32.dll user32.dll gdi32.dll comctl32.dll msvcrt.dll advapi32.dll shell32.dll ole32.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(import IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST system AND NOT dll IN_LIST ALSO_LOWER)
        message(FATAL_ERROR "${FILE} imports ${dll}, which is not a system DLL")
    endif()
endforeach()
