# Debian packages made by CPack, one per install component, split the way
# Debian splits a library:
#   Runtime      libkestrun-io1       libKestrun_IO.so.1
#   Development  libkestrun-io-dev    header, link, kestrun-io.pc, CMake package
#   Tools        kestrun-io-tools     kestrun-io, its services and their user
#   Simulator    kestrun-sim          the simulated board and its driver
#   Panel        kestrun-io-panel     the control panel, desktop entry, icons
#   Driver       kestrun-io-driver    the real port driver, for a board's image
#   Mqtt         kestrun-mqtt         the MQTT bridge
#   Python       python3-kestrun-io   the Python binding kestrun_io
# No package but kestrun-io-driver brings a driver that touches ports, and
# none depends on it or recommends it.
#
# The packages belong in /usr: configure with the "package" preset
# (CMAKE_INSTALL_PREFIX=/usr), then `cpack --preset package`.
if(WIN32)
    return()
endif()

set(KESTRUN_PACKAGE_MAINTAINER "Kestrun_IO developers <kestrun-io@example.com>"
    CACHE STRING "Maintainer of the Debian packages")

set(CPACK_PACKAGE_NAME kestrun-io)
set(CPACK_PACKAGE_VENDOR "Kestrun_IO project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has its own summary (the first line of its description).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "${KESTRUN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/cpack/compress-manpages.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds our own library in the build tree; the package
# dependency on it comes from the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(KESTRUN_DEB_COMPONENTS)

# kestrun_deb_package(COMPONENT NAME SECTION SUMMARY LONG...)
# LONG: the long description, a line per argument, " ." between paragraphs.
function(kestrun_deb_package component name section summary)
    string(TOUPPER ${component} c)
    set(long "")
    # CPack indents the lines and turns an empty one into " .".
    foreach(line IN LISTS ARGN)
        string(STRIP "${line}" line)
        if(line STREQUAL ".")
            set(line "")
        endif()
        string(APPEND long "\n${line}")
    endforeach()
    set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${name} PARENT_SCOPE)
    set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
    set(CPACK_DEBIAN_${c}_DESCRIPTION "${summary}${long}" PARENT_SCOPE)
    list(APPEND KESTRUN_DEB_COMPONENTS ${component})
    set(KESTRUN_DEB_COMPONENTS ${KESTRUN_DEB_COMPONENTS} PARENT_SCOPE)
    # Debian wants the copyright and the changelog in every package's own
    # documentation folder; a distribution build (under /usr) installs them.
    if(KESTRUN_SYSTEM_LIBDIR)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                      ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
    endif()
endfunction()

kestrun_deb_package(Runtime libkestrun-io1 libs
    "board I/O library for the Kestrun board computer"
    " Kestrun_IO gives application software on the Kestrun in-vehicle board"
    " computer control over the board's own I/O: four general-purpose outputs"
    " and inputs, the LED mode, the ignition-sense input, the hardware"
    " watchdog, the power of the 3.5G and WLAN modules, and the power-on/off"
    " delays."
    " ."
    " This package holds the shared library. It reaches the board through a"
    " port-access driver module, which is not part of it: on the board, install"
    " kestrun-io-driver, on any other machine kestrun-sim.")
kestrun_deb_package(Development libkestrun-io-dev libdevel
    "board I/O library for the Kestrun board computer - development files"
    " Kestrun_IO gives application software on the Kestrun in-vehicle board"
    " computer control over the board's own I/O (GPIO, ignition, watchdog,"
    " module power, power delays)."
    " ."
    " This package holds the C header, the link library, the pkg-config file"
    " kestrun-io.pc and the CMake package Kestrun_IO (target"
    " Kestrun_IO::Kestrun_IO).")
kestrun_deb_package(Tools kestrun-io-tools utils
    "command-line tool and services for the Kestrun board's I/O"
    " kestrun-io drives the I/O of the Kestrun in-vehicle board computer from"
    " the shell and from scripts: outputs, inputs, the ignition, the watchdog,"
    " module power and power delays, with plain and JSON output."
    " ."
    " Also included are two systemd services, installed but not enabled: the"
    " watchdog keep-alive and the power-off after the ignition has been off for"
    " a while. They run as the system user kestrun-io with port I/O as their"
    " only privilege. A polkit rule lets that user power the machine off.")
kestrun_deb_package(Simulator kestrun-sim devel
    "simulated Kestrun board for trying and testing board I/O programs"
    " kestrun-sim runs any program that uses the Kestrun_IO library against a"
    " simulated board, without privileges and without touching a port: it"
    " drives the inputs, shows the registers, traces every driver call and"
    " injects driver failures."
    " ."
    " Its port-access driver lives in a private folder and is only ever put in"
    " a program's search path by kestrun-sim run.")
kestrun_deb_package(Panel kestrun-io-panel utils
    "control panel for the Kestrun board's I/O"
    " Kestrun_IO_Sample is a small Qt window with a button for every function"
    " of the Kestrun_IO library on the Kestrun in-vehicle board computer, and"
    " read-outs of its inputs."
    " It works on the board, or anywhere on the simulated board"
    " (kestrun-sim run Kestrun_IO_Sample).")
if(TARGET hw_driver)
    kestrun_deb_package(Driver kestrun-io-driver misc
        "port-access driver for the Kestrun board (real port I/O)"
        " The port-access driver module libWinIo32.so that the Kestrun_IO library"
        " loads on the Kestrun in-vehicle board computer. It reads and writes the"
        " board's I/O ports from user space and needs root or CAP_SYS_RAWIO."
        " ."
        " Install it only on the board itself: on most other PCs two of those"
        " ports are the chipset's configuration (CMOS) bank, and writing them"
        " can damage the machine's firmware settings.")
endif()
if(TARGET kestrun-mqtt)
    kestrun_deb_package(Mqtt kestrun-mqtt net
        "MQTT bridge for the Kestrun board's I/O"
        " kestrun-mqtt publishes the inputs of the Kestrun in-vehicle board"
        " computer to an MQTT broker and"
        " sets its outputs on command, as a systemd service.")
endif()

kestrun_deb_package(Python python3-kestrun-io python
    "Python binding of the Kestrun board's I/O library"
    " kestrun_io drives the I/O of the Kestrun in-vehicle board computer from"
    " Python: outputs, inputs, the ignition, the LED mode, the watchdog, module"
    " power and power delays, the whole board read back in one call, and"
    " waiting for and watching inputs. Failures raise exceptions that carry"
    " the library's reason."
    " ."
    " It is pure Python over ctypes and loads libKestrun_IO.so.1 from"
    " libkestrun-io1.")

# The library's SONAME is in its package name; everything that links it
# takes exactly this build of it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libs/triggers)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libs/triggers)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_COMPONENT_PANEL_DEPENDS Runtime)
# The daemon runs as the services' user, which the tools package makes.
set(CPACK_COMPONENT_MQTT_DEPENDS Runtime Tools)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "pkgconf | pkg-config")
# The services need systemd's user handling; polkit for the power-off.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "polkitd, kestrun-sim")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "kestrun-sim")
set(CPACK_DEBIAN_DRIVER_PACKAGE_ENHANCES "libkestrun-io1")

# The binding is pure Python: one package for every architecture. It loads
# the library by its SONAME at run time and needs its 1.1 functions
# (Board_Read_State, Library_Last_Error), from any later build too.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libkestrun-io1 (>= 1.1), python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "kestrun-sim")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/python/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/python/prerm")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The tools package makes the services' user and stops them on removal.
set(KESTRUN_SYSUSERS_FILE ${CMAKE_INSTALL_PREFIX}/${KESTRUN_SYSUSERSDIR}/kestrun-io.conf)
set(KESTRUN_UNITS "kestrun-watchdog.service kestrun-ignition-poweroff.service")
set(scripts)
foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/tools/${script}.in
        ${CMAKE_BINARY_DIR}/packaging/tools/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND scripts ${CMAKE_BINARY_DIR}/packaging/tools/${script})
endforeach()
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "${scripts}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The changelog every package carries (gzip -n: the same bytes every build).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
if(KESTRUN_SYSTEM_LIBDIR)
    execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
        OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
endif()

# An install rule without a COMPONENT would be in no package.
get_cmake_property(installed COMPONENTS)
list(REMOVE_ITEM installed ${KESTRUN_DEB_COMPONENTS})
if(installed)
    message(WARNING "Install components in no package: ${installed}")
endif()
if(KESTRUN_BUILD_TESTS)
    add_test(NAME packaging.components
        COMMAND ${CMAKE_COMMAND} -E echo "install components in no package: ${installed}")
    set_tests_properties(packaging.components PROPERTIES WILL_FAIL "$<BOOL:${installed}>")
endif()

set(CPACK_COMPONENTS_ALL ${KESTRUN_DEB_COMPONENTS})
include(CPack)
