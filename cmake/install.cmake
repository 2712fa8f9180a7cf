# Installation and packaging: where every part of ipcpoke lands under the install prefix, the CMake
# package and pkg-config file that service authors build against, the man pages built from their
# scdoc sources, and the Debian package that `make package` builds with CPack.
#
# Paths follow GNUInstallDirs, so `cmake --install BUILD --prefix PREFIX` relocates everything. The
# files that must name absolute paths (the pkg-config file, the systemd service) are written at
# install time from the prefix in force then, not the one configured, so they stay right under
# --prefix and inside the package alike.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(IPCPOKE_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd units go: relative to the install prefix, or absolute")
set(IPCPOKE_PACKAGE_MAINTAINER "ipcpoke developers <ipcpoke-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(IPCPOKE_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(IPCPOKE_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
set(IPCPOKE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ipcpoke)
set(IPCPOKE_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
set(IPCPOKE_LIBRARIES ipcpoke_base ipcpoke_wire ipcpoke_transport ipcpoke_client ipcpoke_service
    ipcpoke_interface)

# Programs and the platform library.
install(TARGETS ipcpoke ipcpokectl ipcpoke-manager ipcpoke-demo ipcpoke-ipigen
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${IPCPOKE_LIBRARIES} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ipcpoke
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# The CMake package. Its imported targets mirror the platform's own link graph, read here from the
# targets themselves so the package keeps up when a library gains a dependency.
set(IPCPOKE_IMPORTED_LINKS "")
set(IPCPOKE_IMPORTED_PARTS "")
foreach(library IN LISTS IPCPOKE_LIBRARIES)
  get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  set(imported "")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(link MATCHES "^ipcpoke_(.+)$")
      list(APPEND imported "ipcpoke::${CMAKE_MATCH_1}")
    elseif(link MATCHES "[:$<>]")
      message(FATAL_ERROR "${library} links ${link}, which the installed package cannot name")
    else()
      list(APPEND imported "${link}")
    endif()
  endforeach()
  string(REGEX REPLACE "^ipcpoke_" "" part ${library})
  list(APPEND IPCPOKE_IMPORTED_PARTS ${part})
  string(APPEND IPCPOKE_IMPORTED_LINKS "  set(_ipcpoke_links_${part} \"${imported}\")\n")
endforeach()

# A sanitized build's libraries call into the sanitizer runtimes, so whatever links them must link
# those runtimes too: the package passes the project's sanitizer link options on.
get_directory_property(project_link_options DIRECTORY ${PROJECT_SOURCE_DIR} LINK_OPTIONS)
set(IPCPOKE_CONSUMER_LINK_OPTIONS "")
foreach(option IN LISTS project_link_options)
  if(option MATCHES "^-f(no-)?sanitize")
    list(APPEND IPCPOKE_CONSUMER_LINK_OPTIONS ${option})
  endif()
endforeach()
set(IPCPOKE_PC_LINK_OPTIONS "")
foreach(option IN LISTS IPCPOKE_CONSUMER_LINK_OPTIONS)
  string(APPEND IPCPOKE_PC_LINK_OPTIONS " ${option}")
endforeach()

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/ipcpoke-config.cmake.in
  ${IPCPOKE_PACKAGING_DIR}/ipcpoke-config.cmake
  INSTALL_DESTINATION ${IPCPOKE_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
# Before 1.0 a minor release may change the API, so only the same minor version is compatible.
write_basic_package_version_file(
  ${IPCPOKE_PACKAGING_DIR}/ipcpoke-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${IPCPOKE_PACKAGING_DIR}/ipcpoke-config.cmake
  ${IPCPOKE_PACKAGING_DIR}/ipcpoke-config-version.cmake
  ${PROJECT_SOURCE_DIR}/cmake/ipcpoke-interface.cmake
  DESTINATION ${IPCPOKE_CMAKE_PACKAGE_DIR})

# The interface definitions of the demo and of the example, as their services publish them.
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/demo/interfaces/adder.ipi
  ${PROJECT_SOURCE_DIR}/examples/demo/interfaces/calc.ipi
  ${PROJECT_SOURCE_DIR}/examples/demo/interfaces/whoami.ipi
  ${PROJECT_SOURCE_DIR}/examples/hello_service/hello.ipi
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ipcpoke/interfaces)

# Writes TEMPLATE to DESTINATION/NAME at install time, with @IPCPOKE_PREFIX@ set to the prefix of
# that install and @IPCPOKE_FULL_BINDIR@ to its bindir.
function(ipcpoke_install_configured template destination name)
  install(CODE "
    set(IPCPOKE_TEMPLATE \"${template}\")
    set(IPCPOKE_DESTINATION \"${destination}\")
    set(IPCPOKE_NAME \"${name}\")
    set(IPCPOKE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(IPCPOKE_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(IPCPOKE_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(IPCPOKE_VERSION \"${PROJECT_VERSION}\")
    set(IPCPOKE_PC_LINK_OPTIONS \"${IPCPOKE_PC_LINK_OPTIONS}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_configured_file.cmake\")
  ")
endfunction()

ipcpoke_install_configured(${PROJECT_SOURCE_DIR}/cmake/ipcpoke.pc.in
                           ${CMAKE_INSTALL_LIBDIR}/pkgconfig ipcpoke.pc)

# Shell completions.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/completion/ipcpoke.bash
        DESTINATION ${IPCPOKE_BASH_COMPLETION_DIR} RENAME ipcpoke)
# bash-completion loads a command's file by the command's name; one script serves both.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/completion/ipcpoke.bash
        DESTINATION ${IPCPOKE_BASH_COMPLETION_DIR} RENAME ipcpokectl)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/completion/_ipcpoke
        DESTINATION ${IPCPOKE_ZSH_COMPLETION_DIR})

# The capture dissector, where wireshark finds it; see install_dissector.cmake. The multiarch is
# kept in the cache for the packaging tests, which look for the dissector under it.
set(IPCPOKE_LIBRARY_ARCHITECTURE "${CMAKE_LIBRARY_ARCHITECTURE}" CACHE INTERNAL
    "The multiarch directory of an install to /usr, empty where there is none")
install(CODE "
  set(IPCPOKE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(IPCPOKE_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(IPCPOKE_LIBRARY_ARCHITECTURE \"${IPCPOKE_LIBRARY_ARCHITECTURE}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_dissector.cmake\")
")

# systemd units, system and per-user: the socket is claimed by systemd and handed to the manager
# on first use. The system units and lintian's overrides go to a system prefix only; see
# install_system_files.cmake.
set(IPCPOKE_SYSTEM_FILES "AUTO" CACHE STRING
    "Install the system units and lintian overrides: AUTO (for the prefixes /usr and /usr/local), ON or OFF")
install(CODE "
  set(IPCPOKE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(IPCPOKE_SYSTEM_FILES \"${IPCPOKE_SYSTEM_FILES}\")
  set(IPCPOKE_SYSTEMD_UNIT_DIR \"${IPCPOKE_SYSTEMD_UNIT_DIR}\")
  set(IPCPOKE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(IPCPOKE_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_system_files.cmake\")
")

# Documentation beside the man pages, with the copyright and the changelog a Debian system expects
# of every package.
string(TIMESTAMP IPCPOKE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/changelog.in ${IPCPOKE_PACKAGING_DIR}/changelog
               @ONLY)
find_program(IPCPOKE_GZIP gzip)
if(IPCPOKE_GZIP)
  add_custom_command(
    OUTPUT ${IPCPOKE_PACKAGING_DIR}/changelog.gz
    COMMAND ${IPCPOKE_GZIP} -9 -n -f -k ${IPCPOKE_PACKAGING_DIR}/changelog
    DEPENDS ${IPCPOKE_PACKAGING_DIR}/changelog
    VERBATIM)
  add_custom_target(ipcpoke_changelog ALL DEPENDS ${IPCPOKE_PACKAGING_DIR}/changelog.gz)
  install(FILES ${IPCPOKE_PACKAGING_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(doc README.md docs/protocol.md docs/manager.md docs/services.md docs/interfaces.md docs/capture.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

# Man pages: scdoc sources rendered to compressed roff at build time. Without scdoc the build goes
# on and the pages are left out of the install.
find_program(IPCPOKE_SCDOC scdoc)
set(IPCPOKE_MAN_PAGES ipcpoke.1 ipcpokectl.1 ipcpoke-manager.8 ipcpoke-demo.1 ipcpoke-ipigen.1)
if(IPCPOKE_SCDOC AND IPCPOKE_GZIP)
  set(man_outputs "")
  foreach(page IN LISTS IPCPOKE_MAN_PAGES)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
    set(configured ${PROJECT_BINARY_DIR}/man/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
    configure_file(${source} ${configured} @ONLY)
    add_custom_command(
      OUTPUT ${output}
      COMMAND sh -c "'${IPCPOKE_SCDOC}' < '${configured}' | '${IPCPOKE_GZIP}' -9 -n > '${output}'"
      DEPENDS ${configured}
      COMMENT "Rendering man page ${page}"
      VERBATIM)
    list(APPEND man_outputs ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(ipcpoke_man_pages ALL DEPENDS ${man_outputs})
else()
  message(STATUS "scdoc or gzip not found: the man pages are not built (install scdoc for them)")
endif()

# The Debian package, built by `make package` (scripts/package.sh) as BUILD/ipcpoke_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ipcpoke)
set(CPACK_PACKAGE_VENDOR "ipcpoke developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local IPC system with a service manager and a poke tool")
set(CPACK_PACKAGE_DESCRIPTION
    "ipcpoke is a small local IPC system over Unix domain sockets: a
service-manager daemon with which services register names, a client
transport, a library for writing services, and the ipcpoke command,
which lists the registered services, checks for one, or calls one with
a transaction spelled out on its command line and prints the reply.
.
This package holds the manager, ipcpoke, ipcpokectl, the demo
services and the interface generator ipcpoke-ipigen, their manual
pages, shell completions, a Wireshark dissector for the captures of
calls, systemd units that start the manager on demand, and the static
library, headers, CMake package and pkg-config file for building
services.")
set(CPACK_PACKAGE_CONTACT "${IPCPOKE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${IPCPOKE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with the package's own prefix under DESTDIR, so the files written at install
# time name /usr, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_package_files.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
include(CPack)
