# Install-time step: the files whose place depends on the prefix of the install under way.
#
# The system units and lintian's overrides belong to a system prefix (/usr, /usr/local, or a
# package's /usr under DESTDIR) and to nothing else: under $HOME/.local a system unit is never
# read and only clutters the tree. The per-user units go where `systemctl --user` finds them:
# lib/systemd/user under a system prefix, share/systemd/user under any other (so an install to
# $HOME/.local lands in ~/.local/share/systemd/user).
#
# Run from cmake_install.cmake with IPCPOKE_SOURCE_DIR, IPCPOKE_SYSTEM_FILES (AUTO, ON or OFF),
# IPCPOKE_SYSTEMD_UNIT_DIR, IPCPOKE_BINDIR and IPCPOKE_DATADIR set.

if(IPCPOKE_SYSTEM_FILES STREQUAL "AUTO")
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
    set(_ipcpoke_system ON)
  else()
    set(_ipcpoke_system OFF)
  endif()
else()
  set(_ipcpoke_system ${IPCPOKE_SYSTEM_FILES})
endif()

# DIR under the prefix, unless absolute.
function(ipcpoke_under_prefix dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

ipcpoke_under_prefix("${IPCPOKE_BINDIR}" IPCPOKE_FULL_BINDIR)

# Writes TEMPLATE, configured, to DIRECTORY/NAME (DIRECTORY absolute, without DESTDIR).
function(ipcpoke_write_configured template directory name)
  set(target "$ENV{DESTDIR}${directory}/${name}")
  message(STATUS "Installing: ${target}")
  configure_file("${template}" "${target}" @ONLY)
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${directory}/${name}"
      PARENT_SCOPE)
endfunction()

set(_ipcpoke_contrib "${IPCPOKE_SOURCE_DIR}/contrib")
if(_ipcpoke_system)
  ipcpoke_under_prefix("${IPCPOKE_SYSTEMD_UNIT_DIR}" _ipcpoke_units)
  ipcpoke_write_configured("${_ipcpoke_contrib}/systemd/ipcpoke-manager.service.in"
                           "${_ipcpoke_units}" ipcpoke-manager.service)
  file(INSTALL DESTINATION "${_ipcpoke_units}" TYPE FILE
       FILES "${_ipcpoke_contrib}/systemd/ipcpoke-manager.socket")
  # The lintian tags the package accepts, each with its reason.
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${IPCPOKE_DATADIR}/lintian/overrides"
       TYPE FILE RENAME ipcpoke FILES "${_ipcpoke_contrib}/debian/lintian-overrides")
  set(_ipcpoke_user_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
else()
  set(_ipcpoke_user_units "${CMAKE_INSTALL_PREFIX}/${IPCPOKE_DATADIR}/systemd/user")
endif()
ipcpoke_write_configured("${_ipcpoke_contrib}/systemd/user/ipcpoke-manager.service.in"
                         "${_ipcpoke_user_units}" ipcpoke-manager.service)
file(INSTALL DESTINATION "${_ipcpoke_user_units}" TYPE FILE
     FILES "${_ipcpoke_contrib}/systemd/user/ipcpoke-manager.socket")
