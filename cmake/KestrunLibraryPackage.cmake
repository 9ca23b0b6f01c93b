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

    # On Linux the file names the folders it was installed to, as absolute
    # paths: made at install time, so that `cmake --install --prefix` gets
    # its own, and a library in the system's folders gets no -I or -L from
    # it (pkg-config leaves out /usr/include and the system's library
    # folder, spelt as such). The Windows SDK may be unpacked anywhere: its
    # file finds the prefix from its own place.
    set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    set(pc ${CMAKE_CURRENT_BINARY_DIR}/kestrun-io.pc)
    if(WIN32)
        file(RELATIVE_PATH to_prefix /root/${pc_dir} /root)
        set(KESTRUN_PC_PREFIX "\${pcfiledir}/${to_prefix}")
        set(KESTRUN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
        set(KESTRUN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
        configure_file(${PROJECT_SOURCE_DIR}/io_library/kestrun-io.pc.in ${pc} @ONLY)
    else()
        # Everything but the folders now; they are filled in by the install.
        foreach(var KESTRUN_PC_PREFIX KESTRUN_PC_LIBDIR KESTRUN_PC_INCLUDEDIR)
            set(${var} "@${var}@")
        endforeach()
        configure_file(${PROJECT_SOURCE_DIR}/io_library/kestrun-io.pc.in ${pc}.in @ONLY)
        set(fill)
        foreach(dir LIBDIR INCLUDEDIR)
            if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
                string(APPEND fill "set(KESTRUN_PC_${dir} \"${CMAKE_INSTALL_${dir}}\")\n")
            else()
                string(APPEND fill "set(KESTRUN_PC_${dir} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}\")\n")
            endif()
        endforeach()
        install(CODE "set(KESTRUN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")\n${fill}configure_file(\"${pc}.in\" \"${pc}\" @ONLY)"
                COMPONENT Development)
    endif()
    install(FILES ${pc} DESTINATION ${pc_dir} COMPONENT Development)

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
