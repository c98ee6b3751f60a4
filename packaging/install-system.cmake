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
set(BRANNOCK_DEFAULTS_FILE "${sysconfdir}/default/brannock")
string(MD5 key "$ENV{DESTDIR}|${prefix}")
set(unit "${BRANNOCK_BINARY_DIR}/unit-${key}/brannock.service")
configure_file("${BRANNOCK_SOURCE_DIR}/brannock.service.in" "${unit}" @ONLY)
file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${unit}")

# Installs `example` as `file` (a path under DESTDIR), unless a different file is there already:
# a file someone edited is never replaced by a later install.
function(install_kept example file)
  set(target "$ENV{DESTDIR}${file}")
  if(EXISTS "${target}")
    file(SHA256 "${target}" have)
    file(SHA256 "${example}" want)
  endif()
  if(EXISTS "${target}" AND NOT have STREQUAL want)
    message(STATUS "Keeping: ${target} (differs from ${example})")
  else()
    get_filename_component(dir "${file}" DIRECTORY)
    get_filename_component(name "${file}" NAME)
    file(INSTALL DESTINATION "${dir}" TYPE FILE RENAME "${name}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${example}")
  endif()
endfunction()

# The example configuration and the service's options (/etc/default/brannock, as Debian's
# exporters have theirs).
install_kept("${BRANNOCK_SOURCE_DIR}/brannock.yaml" "${BRANNOCK_CONFIG_FILE}")
install_kept("${BRANNOCK_SOURCE_DIR}/brannock.default" "${BRANNOCK_DEFAULTS_FILE}")
