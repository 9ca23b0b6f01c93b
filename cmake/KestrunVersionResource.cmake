# The version block (VERSIONINFO) of every DLL and EXE the Windows build
# ships: file and product version from the project's version, the product
# and company names, what the file is, and its name as built. One template,
# cmake/version.rc.in, filled in per target. Elsewhere this does nothing.
set(KESTRUN_COMPANY_NAME "Kestrun_IO project" CACHE STRING "CompanyName of the Windows version blocks")

function(kestrun_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(KESTRUN_RC_FILETYPE VFT_APP)
    else()
        set(KESTRUN_RC_FILETYPE VFT_DLL)
    endif()
    set(KESTRUN_RC_DESCRIPTION "${description}")
    set(KESTRUN_RC_COMPANY "${KESTRUN_COMPANY_NAME}")
    # The texts show the project's version as every other place does; the
    # fixed fields Windows reads are four numbers, the missing ones zero.
    set(KESTRUN_RC_VERSION "${PROJECT_VERSION}")
    set(parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
    list(TRANSFORM parts REPLACE "^$" "0")
    list(JOIN parts "," KESTRUN_RC_VERSION_COMMAS)
    # The file's name is the target's as built, known at generation time.
    set(KESTRUN_RC_INTERNAL_NAME "$<TARGET_FILE_BASE_NAME:${target}>")
    set(KESTRUN_RC_FILENAME "$<TARGET_FILE_NAME:${target}>")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc}.in @ONLY)
    file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
    target_sources(${target} PRIVATE ${rc})
endfunction()
