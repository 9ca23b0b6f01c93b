# Kestrun_IO.lib, the Microsoft-style import library: its members define
# exactly the functions of the module-definition file, each as a thunk and
# as its __imp_ pointer, decorated as the architecture's C convention wants
# (x64 plain, x86 with a leading underscore). A program compiled for the
# Microsoft ABI (clang) and linked by lld-link with nothing but this library
# imports them all from Kestrun_IO.dll under their plain names.
#   cmake -DLIB=... -DDEF=... -DARCH=x64|x86 -DHEADER_DIR=... -DCONSUMER=... -DWORK=... -P check_import_library.cmake
foreach(tool llvm-nm llvm-objdump clang lld-link)
    string(MAKE_C_IDENTIFIER ${tool} var)
    find_program(${var} NAMES ${tool} ${tool}-14 REQUIRED)
endforeach()

file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_0-9]+[ \t]*$")
list(TRANSFORM def_lines STRIP OUTPUT_VARIABLE functions)
list(LENGTH functions count)
if(count LESS 21)
    message(FATAL_ERROR "${DEF}: ${count} names, fewer than the 21 of 1.0")
endif()

if(ARCH STREQUAL "x86")
    set(prefix "_")
    set(target i686-pc-windows-msvc)
    set(machine x86)
else()
    set(prefix "")
    set(target x86_64-pc-windows-msvc)
    set(machine x64)
endif()
set(expected)
foreach(f IN LISTS functions)
    list(APPEND expected "${prefix}${f}" "__imp_${prefix}${f}")
endforeach()
list(SORT expected)

execute_process(COMMAND ${llvm_nm} --defined-only ${LIB} OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]* T [^\n]+" lines "${listing}")
set(defined)
foreach(line IN LISTS lines)
    string(REGEX REPLACE ".* T " "" name "${line}")
    list(APPEND defined ${name})
endforeach()
list(SORT defined)
if(NOT defined STREQUAL expected)
    message(FATAL_ERROR "${LIB} defines\n  ${defined}\nexpected\n  ${expected}")
endif()

file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${clang} --target=${target} -ffreestanding -fno-stack-protector -Wall -Werror
                        -I${HEADER_DIR} -c ${CONSUMER} -o ${WORK}/consumer.obj COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${lld_link} /nologo /nodefaultlib /entry:consumer_main /subsystem:console
                        /machine:${machine} /out:${WORK}/consumer.exe ${WORK}/consumer.obj ${LIB}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${llvm_objdump} -p ${WORK}/consumer.exe OUTPUT_VARIABLE imports COMMAND_ERROR_IS_FATAL ANY)
if(NOT imports MATCHES "DLL Name: Kestrun_IO.dll")
    message(FATAL_ERROR "consumer.exe imports no Kestrun_IO.dll:\n${imports}")
endif()
foreach(f IN LISTS functions)
    if(NOT imports MATCHES "[ \t][0-9]+[ \t]+${f}\n")
        message(FATAL_ERROR "consumer.exe does not import '${f}' by its plain name:\n${imports}")
    endif()
endforeach()
message(STATUS "${LIB}: ${count} functions, ${ARCH} decoration, imported by plain name")
