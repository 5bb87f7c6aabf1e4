# Runs at install time (from install(CODE)), so the units and the configuration
# follow the prefix that `cmake --install --prefix` or CPack gives, not the one
# the build was configured with. Expects MOVRA_PACKAGING_SOURCE_DIR,
# MOVRA_PACKAGING_BINARY_DIR, MOVRA_BINDIR, MOVRA_DOCDIR (relative or absolute).

function(movra_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

movra_full_path(BIN_DIR "${MOVRA_BINDIR}")
movra_full_path(DOC_DIR "${MOVRA_DOCDIR}")
# The configuration as GNUInstallDirs places it: /etc for /usr, /etc/opt/X for /opt/X.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc "/etc")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  set(etc "/etc${CMAKE_INSTALL_PREFIX}")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(CONFIG_DIR "${etc}/movraclientdemo")
# Debian 12 keeps the units of /usr packages in /lib/systemd/system; systemd also
# reads /usr/local/lib/systemd/system. Other prefixes: `systemctl link` the units.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

set(staging "${MOVRA_PACKAGING_BINARY_DIR}/units")
foreach(unit movraclientdemo.service movraclientdemo@.service)
  configure_file("${MOVRA_PACKAGING_SOURCE_DIR}/${unit}.in" "${staging}/${unit}" @ONLY)
endforeach()
file(INSTALL "${staging}/movraclientdemo.service" "${staging}/movraclientdemo@.service"
     DESTINATION "${unit_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Root's alone: it may hold an Authorization token; the units load it as a credential.
file(INSTALL "${MOVRA_PACKAGING_SOURCE_DIR}/config.json"
     DESTINATION "${CONFIG_DIR}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
