# Install folders beyond GNUInstallDirs, and whether the library folder is
# one the dynamic loader searches by itself.

# Where systemd, systemd-sysusers, systemd-tmpfiles and polkit look for what
# a package ships. Under /usr these are the distribution's folders; under
# another prefix (/usr/local) the same relative places, which systemd also
# searches. An absolute folder is taken as it is: Debian 12's packages put
# their units in /lib/systemd/system (debian/rules sets it).
set(KESTRUN_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "systemd system units, relative to the prefix")
set(KESTRUN_SYSUSERSDIR lib/sysusers.d CACHE STRING "systemd-sysusers files, relative to the prefix")
set(KESTRUN_TMPFILESDIR lib/tmpfiles.d CACHE STRING "systemd-tmpfiles files, relative to the prefix")
set(KESTRUN_POLKIT_RULESDIR ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d CACHE STRING "polkit rules, relative to the prefix")
set(KESTRUN_BASH_COMPLETIONDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "bash completions, relative to the prefix")
# The system user and group the services run as.
set(KESTRUN_SERVICE_USER kestrun-io)

# A library folder the loader searches anyway (/usr/lib/<multiarch>): the
# installed programs and the library need no RUNPATH there, and a
# distribution's packages must not carry one. The library then finds the
# driver beside it through the same system search.
set(KESTRUN_SYSTEM_LIBDIR OFF)
if(NOT WIN32 AND CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    set(KESTRUN_SYSTEM_LIBDIR ON)
endif()

# A systemd unit from its template NAME.in, filled in with this build's
# installed paths (@CMAKE_INSTALL_FULL_BINDIR@ and the like).
function(kestrun_install_unit template component)
    get_filename_component(name ${template} NAME_WLE)
    configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name} DESTINATION ${KESTRUN_SYSTEMD_UNITDIR} COMPONENT ${component})
endfunction()

# What every service of ours shares (@KESTRUN_UNIT_HARDENING@ in a unit
# template): its own system user, whose group may open the board's kernel
# driver device (/dev/kestrun-board, root:kestrun-io 0660 by its udev rule),
# no capability at all, and the rest of the system out of reach. Each unit
# adds its network settings. On a board without the kernel driver the
# drop-in packaging/systemd/port-io.conf adds CAP_SYS_RAWIO for port I/O.
# PrivateDevices= is left out: its /dev has no board device, and it would
# drop CAP_SYS_RAWIO from the bounding set for good, so the devices are
# closed by the policy instead. The board's lock, which port I/O takes,
# lives in /run/kestrun-io, made at boot by tmpfiles.d for root and the
# group.
string(JOIN "\n" KESTRUN_UNIT_HARDENING
    "User=${KESTRUN_SERVICE_USER}"
    "Group=${KESTRUN_SERVICE_USER}"
    "CapabilityBoundingSet="
    "NoNewPrivileges=yes"
    "ProtectSystem=strict"
    "PrivateMounts=yes"
    "ReadWritePaths=-/run/kestrun-io"
    "ProtectHome=yes"
    "PrivateTmp=yes"
    "DevicePolicy=closed"
    "DeviceAllow=/dev/kestrun-board rw"
    "ProtectKernelTunables=yes"
    "ProtectKernelModules=yes"
    "ProtectKernelLogs=yes"
    "ProtectControlGroups=yes"
    "ProtectClock=yes"
    "ProtectHostname=yes"
    "ProtectProc=invisible"
    "ProcSubset=pid"
    "RestrictNamespaces=yes"
    "RestrictRealtime=yes"
    "RestrictSUIDSGID=yes"
    "LockPersonality=yes"
    "MemoryDenyWriteExecute=yes"
    "RemoveIPC=yes"
    "KeyringMode=private"
    "UMask=0077"
    "SystemCallArchitectures=native"
    "SystemCallFilter=@system-service"
    "SystemCallErrorNumber=EPERM")
