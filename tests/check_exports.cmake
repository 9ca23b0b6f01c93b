# The library exports exactly the functions of its public interface, and
# carries a versioned SONAME.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* +[A-Za-z] +" "" name "${line}")
    list(APPEND exported ${name})
endforeach()
list(SORT exported)

file(READ ${EXPECTED} map)
string(REGEX MATCH "global:(.*)local:" _ "${map}")
string(REGEX MATCHALL "[A-Za-z_0-9]+" wanted "${CMAKE_MATCH_1}")
list(SORT wanted)
list(LENGTH wanted count)

if(NOT count EQUAL 21)
    message(FATAL_ERROR "the export map lists ${count} functions, not 21")
endif()
if(NOT exported STREQUAL wanted)
    message(FATAL_ERROR "exported:\n  ${exported}\nwanted:\n  ${wanted}")
endif()

execute_process(COMMAND objdump -p ${LIBRARY} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
if(NOT headers MATCHES "SONAME +${SONAME}\n" OR NOT SONAME MATCHES "^libKestrun_IO\\.so\\.[0-9]+$")
    message(FATAL_ERROR "SONAME is not ${SONAME}:\n${headers}")
endif()
