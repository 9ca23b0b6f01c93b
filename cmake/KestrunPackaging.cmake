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
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kestrun-io.sysusers
        DESTINATION ${KESTRUN_SYSUSERSDIR} RENAME kestrun-io.conf COMPONENT Common)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kestrun-io.tmpfiles
        DESTINATION ${KESTRUN_TMPFILESDIR} RENAME kestrun-io.conf COMPONENT Common)
# A hand install as root into the running system (no DESTDIR, the prefix
# /usr/local or /usr, whose sysusers.d and tmpfiles.d folders systemd reads)
# sets them up at once, as the packages do: Debian 12 runs systemd-sysusers
# at boot only when /usr changed, and the tmpfiles entry names the group, so
# without this the board would wait for a lucky reboot, even for root.
foreach(kind SYSUSERS TMPFILES)
    set(${kind}_file ${KESTRUN_${kind}DIR}/kestrun-io.conf)
    if(NOT IS_ABSOLUTE "${${kind}_file}")
        set(${kind}_file "\${kestrun_prefix}/${${kind}_file}")
    endif()
endforeach()
install(CODE "
get_filename_component(kestrun_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
execute_process(COMMAND id -u OUTPUT_VARIABLE kestrun_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND kestrun_prefix MATCHES \"^/usr(/local)?$\" AND kestrun_uid STREQUAL \"0\")
    find_program(kestrun_sysusers systemd-sysusers)
    find_program(kestrun_tmpfiles systemd-tmpfiles)
    if(kestrun_sysusers AND kestrun_tmpfiles)
        message(STATUS \"Setting up the user and group kestrun-io and /run/kestrun-io\")
        execute_process(COMMAND \${kestrun_sysusers} \"${SYSUSERS_file}\" RESULT_VARIABLE kestrun_failed)
        if(NOT kestrun_failed)
            execute_process(COMMAND \${kestrun_tmpfiles} --create \"${TMPFILES_file}\" RESULT_VARIABLE kestrun_failed)
        endif()
        if(kestrun_failed)
            message(WARNING \"The user and group kestrun-io or /run/kestrun-io could not be set up (above)\")
        endif()
    else()
        message(WARNING \"No systemd-sysusers and systemd-tmpfiles here: make the system group kestrun-io \"
                        \"(groupadd --system kestrun-io) for users other than root; root's first program makes \"
                        \"/run/kestrun-io\")
    endif()
endif()
" COMPONENT Common)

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
