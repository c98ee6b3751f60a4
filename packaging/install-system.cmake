# Run by cmake --install: installs the systemd unit and the example configuration under the
# prefix given at install time (CMAKE_INSTALL_PREFIX here is the one of this install, not the
# one the tree was configured with). Set by the caller: BRANNOCK_SOURCE_DIR, BRANNOCK_BINARY_DIR,
# BRANNOCK_BINDIR and BRANNOCK_SYSCONFDIR (GNUInstallDirs' values, relative or absolute).
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

# GNUInstallDirs' rules: the configuration directory of the prefixes / and /usr is /etc, of
# /opt/<name> it is /etc/opt/<name>. The unit directory follows Debian: /lib/systemd/system for
# those two prefixes, <prefix>/lib/systemd/system (which systemd also reads for /usr/local)
# otherwise.
if(IS_ABSOLUTE "${BRANNOCK_BINDIR}")
  set(bindir "${BRANNOCK_BINDIR}")
elseif(prefix STREQUAL "/")
  set(bindir "/${BRANNOCK_BINDIR}")
else()
  set(bindir "${prefix}/${BRANNOCK_BINDIR}")
endif()
if(IS_ABSOLUTE "${BRANNOCK_SYSCONFDIR}")
  set(sysconfdir "${BRANNOCK_SYSCONFDIR}")
elseif(prefix STREQUAL "/" OR prefix STREQUAL "/usr")
  set(sysconfdir "/${BRANNOCK_SYSCONFDIR}")
elseif(prefix MATCHES "^/opt/")
  set(sysconfdir "/${BRANNOCK_SYSCONFDIR}${prefix}")
else()
  set(sysconfdir "${prefix}/${BRANNOCK_SYSCONFDIR}")
endif()
if(prefix STREQUAL "/" OR prefix STREQUAL "/usr")
  set(unitdir "/lib/systemd/system")
else()
  set(unitdir "${prefix}/lib/systemd/system")
endif()

# The unit, written apart for every destination so that installs into two places at once do
# not share a file.
set(CMAKE_INSTALL_FULL_BINDIR "${bindir}")
set(BRANNOCK_CONFIG_FILE "${sysconfdir}/velmora-exporter/brannock.yaml")
string(MD5 key "$ENV{DESTDIR}|${prefix}")
set(unit "${BRANNOCK_BINARY_DIR}/unit-${key}/brannock.service")
configure_file("${BRANNOCK_SOURCE_DIR}/brannock.service.in" "${unit}" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${unit}")

# The example configuration, unless a different file is there already: a configuration someone
# edited is never replaced by a later install.
set(config "$ENV{DESTDIR}${BRANNOCK_CONFIG_FILE}")
set(example "${BRANNOCK_SOURCE_DIR}/brannock.yaml")
if(EXISTS "${config}")
  file(SHA256 "${config}" have)
  file(SHA256 "${example}" want)
endif()
if(EXISTS "${config}" AND NOT have STREQUAL want)
  message(STATUS "Keeping: ${config} (differs from ${example})")
else()
  file(INSTALL DESTINATION "${sysconfdir}/velmora-exporter" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${example}")
endif()
