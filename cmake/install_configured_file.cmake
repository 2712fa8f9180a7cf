# Install-time step: writes one file from a template with the paths of the install under way.
#
# Run from cmake_install.cmake with IPCPOKE_TEMPLATE, IPCPOKE_DESTINATION (relative to the prefix,
# or absolute), IPCPOKE_NAME, IPCPOKE_BINDIR, IPCPOKE_LIBDIR, IPCPOKE_INCLUDEDIR, IPCPOKE_VERSION
# and IPCPOKE_PC_LINK_OPTIONS set. The file goes straight to its place under DESTDIR, so two installs to
# different prefixes at once never share a scratch file, and it is recorded in the install
# manifest like any other installed file.

# OUT becomes PATH under the prefix, spelled with BASE in front, unless PATH is absolute.
function(ipcpoke_full_path path base out)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${base}/${path}" PARENT_SCOPE)
  endif()
endfunction()

set(IPCPOKE_PREFIX "${CMAKE_INSTALL_PREFIX}")
ipcpoke_full_path("${IPCPOKE_BINDIR}" "${CMAKE_INSTALL_PREFIX}" IPCPOKE_FULL_BINDIR)
# pkg-config files conventionally spell their directories from ${prefix}.
ipcpoke_full_path("${IPCPOKE_LIBDIR}" "\${prefix}" IPCPOKE_PC_LIBDIR)
ipcpoke_full_path("${IPCPOKE_INCLUDEDIR}" "\${prefix}" IPCPOKE_PC_INCLUDEDIR)
ipcpoke_full_path("${IPCPOKE_DESTINATION}" "${CMAKE_INSTALL_PREFIX}" _ipcpoke_directory)
# The pkg-config file finds the prefix from its own place, so a tree staged with DESTDIR, or moved
# as a whole, is used where it lies (pkg-config sets ${pcfiledir} to the file's directory). A file
# installed outside the prefix can only name the prefix as it is.
file(RELATIVE_PATH _ipcpoke_up "${_ipcpoke_directory}" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _ipcpoke_up "${_ipcpoke_up}")
if(IS_ABSOLUTE "${IPCPOKE_DESTINATION}" OR _ipcpoke_up MATCHES "[^./]")
  set(IPCPOKE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
elseif(_ipcpoke_up STREQUAL "")
  set(IPCPOKE_PC_PREFIX "\${pcfiledir}")
else()
  set(IPCPOKE_PC_PREFIX "\${pcfiledir}/${_ipcpoke_up}")
endif()

set(_ipcpoke_target "$ENV{DESTDIR}${_ipcpoke_directory}/${IPCPOKE_NAME}")
message(STATUS "Installing: ${_ipcpoke_target}")
configure_file("${IPCPOKE_TEMPLATE}" "${_ipcpoke_target}" @ONLY)
file(CHMOD "${_ipcpoke_target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_ipcpoke_directory}/${IPCPOKE_NAME}")
