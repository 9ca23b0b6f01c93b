# Warnings for our own targets (never for third-party code).
function(kestrun_defaults target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KESTRUN_WERROR}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE
            -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
            $<$<BOOL:${KESTRUN_WERROR}>:-Werror>)
    endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/KestrunVersionResource.cmake)

# A driver module: a shared library named libWinIo32.so / WinIo32.dll in a
# folder of its own, so that which driver a program gets is decided only by
# the library search path. DESCRIPTION says what it is in its Windows
# version block.
#   kestrun_add_driver(TARGET OUTDIR [DESCRIPTION TEXT] SOURCES...)
function(kestrun_add_driver target outdir)
    cmake_parse_arguments(PARSE_ARGV 2 driver "" DESCRIPTION "")
    if(NOT driver_DESCRIPTION)
        set(driver_DESCRIPTION "Kestrun_IO port-access driver module")
    endif()
    add_library(${target} SHARED ${driver_UNPARSED_ARGUMENTS})
    kestrun_version_resource(${target} "${driver_DESCRIPTION}")
    kestrun_defaults(${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/drivers/include)
    target_compile_definitions(${target} PRIVATE PORT_DRIVER_IMPLEMENTATION)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME WinIo32
        LIBRARY_OUTPUT_DIRECTORY ${outdir}
        RUNTIME_OUTPUT_DIRECTORY ${outdir}
        ARCHIVE_OUTPUT_DIRECTORY ${outdir})
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "")
        # Undecorated stdcall names, as the port-access library exports them.
        target_link_options(${target} PRIVATE -Wl,--kill-at -static)
    else()
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()

# A program that is installed to the binary folder and links libKestrun_IO:
# it finds the library through "$ORIGIN/../<libdir>", in the build tree (the
# library is built into <build>/<libdir>, and programs one folder below the
# build root) as installed. The same RUNPATH in both places also keeps CMake
# from padding the build-tree RUNPATH with an empty entry, which the dynamic
# loader would take as the current directory.
# Installed into a system library folder the program needs no RUNPATH, and
# gets none in the build tree either (CMake's own would end in an empty
# entry); run from there it needs LD_LIBRARY_PATH.
function(kestrun_program_rpath target)
    set(runpath "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    if(KESTRUN_SYSTEM_LIBDIR)
        set(runpath "")
    endif()
    set_target_properties(${target} PROPERTIES
        INSTALL_RPATH "${runpath}"
        BUILD_WITH_INSTALL_RPATH ON)
endfunction()
