# What the Debian packages need from the build beyond each part's own
# install rules. The packages are made by debhelper (debian/, see
# docs/packaging.md): every install component goes whole to one package,
# as debian/components lists them.
if(WIN32)
    return()
endif()

# The services' system user and group, and the board's lock folder that the
# group owns: one small package (kestrun-io-common) that the services'
# packages and the library share, so that no package needs another's
# services for them.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers/kestrun-io.conf
        DESTINATION ${KESTRUN_SYSUSERSDIR} COMPONENT Common)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles/kestrun-io.conf
        DESTINATION ${KESTRUN_TMPFILESDIR} COMPONENT Common)
# The services reach the board through its kernel driver's device, as their
# group; on a board without it, this drop-in gives them port I/O.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/port-io.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrun-io COMPONENT Common)

# An install rule whose component no package takes would be lost from the
# packages.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/debian/components)
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/components component_lines REGEX "^[A-Za-z]")
set(packaged)
foreach(line IN LISTS component_lines)
    string(REGEX REPLACE "[ \t].*" "" component "${line}")
    list(APPEND packaged ${component})
endforeach()
get_cmake_property(installed COMPONENTS)
list(REMOVE_ITEM installed ${packaged})
if(installed)
    message(WARNING "Install components in no package (debian/components): ${installed}")
endif()
if(KESTRUN_BUILD_TESTS)
    add_test(NAME packaging.components
        COMMAND ${CMAKE_COMMAND} -E echo "install components in no package: ${installed}")
    set_tests_properties(packaging.components PROPERTIES WILL_FAIL "$<BOOL:${installed}>")
endif()
