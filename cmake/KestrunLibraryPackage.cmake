# What another build needs to find the installed library: the CMake package
# (target Kestrun_IO::Kestrun_IO) and the pkg-config file kestrun-io.pc, both
# in the Development component. On Windows also the Microsoft-style import
# library Kestrun_IO.lib, for programs built with the Microsoft toolchain.
include(CMakePackageConfigHelpers)

function(kestrun_install_library_package target)
    set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrun_IO)
    install(EXPORT Kestrun_IOTargets NAMESPACE Kestrun_IO:: DESTINATION ${cmake_dir}
            COMPONENT Development)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Kestrun_IOConfig.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/Kestrun_IOConfig.cmake INSTALL_DESTINATION ${cmake_dir})
    # The SONAME carries the major version: another major version is another ABI.
    write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/Kestrun_IOConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Kestrun_IOConfig.cmake
                  ${CMAKE_CURRENT_BINARY_DIR}/Kestrun_IOConfigVersion.cmake
            DESTINATION ${cmake_dir} COMPONENT Development)

    # The prefix is found from the file's own place, so that the installed
    # tree may be moved (cmake --install --prefix, an SDK unpacked anywhere).
    set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    if(IS_ABSOLUTE "${pc_dir}")
        set(KESTRUN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    else()
        file(RELATIVE_PATH to_prefix /root/${pc_dir} /root)
        set(KESTRUN_PC_PREFIX "\${pcfiledir}/${to_prefix}")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/io_library/kestrun-io.pc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/kestrun-io.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrun-io.pc DESTINATION ${pc_dir} COMPONENT Development)

    if(WIN32)
        kestrun_msvc_import_library(${target})
    endif()
endfunction()

# Kestrun_IO.lib from the module-definition file: the same 21 names the DLL
# exports. For x86 the names get the C convention's leading underscore
# (_Library_Initial) and import the undecorated export; for x64 they stay
# plain.
function(kestrun_msvc_import_library target)
    find_program(KESTRUN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(machine i386:x86-64)
    else()
        set(machine i386)
    endif()
    set(def ${KESTRUN_IO_DEF})
    set(lib ${CMAKE_CURRENT_BINARY_DIR}/${target}.lib)
    add_custom_command(OUTPUT ${lib}
        COMMAND ${KESTRUN_LLVM_DLLTOOL} -m ${machine} -d ${def} -D ${target}.dll -l ${lib}
        DEPENDS ${def}
        VERBATIM)
    add_custom_target(${target}_msvc_import_library ALL DEPENDS ${lib})
    set_target_properties(${target} PROPERTIES KESTRUN_MSVC_IMPORT_LIBRARY ${lib})
    install(FILES ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endfunction()
