# Install-time step: the capture dissector, in the folder wireshark and tshark load global Lua
# plugins from. That folder is LIBDIR/wireshark/plugins of wireshark's own prefix, and Debian's
# wireshark, under /usr, has the multiarch LIBDIR (lib/x86_64-linux-gnu); so an install to /usr
# takes that LIBDIR even when the build was configured for another prefix, and an install to any
# other prefix takes its own LIBDIR, where wireshark does not look unless told to (docs/capture.md).
#
# Run from cmake_install.cmake with IPCPOKE_SOURCE_DIR, IPCPOKE_LIBDIR and
# IPCPOKE_LIBRARY_ARCHITECTURE (empty where there is no multiarch) set.

if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND IPCPOKE_LIBRARY_ARCHITECTURE)
  set(_ipcpoke_plugins "lib/${IPCPOKE_LIBRARY_ARCHITECTURE}/wireshark/plugins")
else()
  set(_ipcpoke_plugins "${IPCPOKE_LIBDIR}/wireshark/plugins")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_ipcpoke_plugins}" TYPE FILE
     FILES "${IPCPOKE_SOURCE_DIR}/contrib/wireshark/ipcpoke.lua")
