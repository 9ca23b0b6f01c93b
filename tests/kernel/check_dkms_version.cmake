# dkms.conf names the version of the project it ships with: DKMS builds and
# installs the module under that version.
#   cmake -DDKMS_CONF=... -DVERSION=... -P check_dkms_version.cmake
file(STRINGS "${DKMS_CONF}" line REGEX "^PACKAGE_VERSION=")
if(NOT line STREQUAL "PACKAGE_VERSION=\"${VERSION}\"")
    message(FATAL_ERROR "${DKMS_CONF}: ${line}, but the project is ${VERSION}")
endif()
