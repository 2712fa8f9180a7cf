# ipcpoke_add_interface(TARGET FILE...): generates the C++ client proxy and service stub of each
# interface definition FILE (docs/interfaces.md) into the build tree at build time, adds them to
# TARGET, puts their directory on TARGET's include path and links TARGET with the service library.
# A definition is generated anew whenever it or the generator changes; an error in it fails the
# build with its FILE:LINE:COLUMN. The installed CMake package and the ipcpoke tree provide the
# same function over the same targets (ipcpoke::ipigen, ipcpoke::service), so a service builds
# the same way in either.
function(ipcpoke_add_interface target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "ipcpoke_add_interface: ${target} is not a target")
  endif()
  if(ARGC LESS 2)
    message(FATAL_ERROR "ipcpoke_add_interface: no definition file given for ${target}")
  endif()
  get_target_property(generator ipcpoke::ipigen ALIASED_TARGET)
  if(NOT generator)
    set(generator ipcpoke::ipigen)
  endif()
  set(directory "${CMAKE_CURRENT_BINARY_DIR}/${target}_interfaces")
  file(MAKE_DIRECTORY "${directory}")
  foreach(file IN LISTS ARGN)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(name "${file}" NAME)
    string(REGEX REPLACE "\\.ipi$" "" stem "${name}")
    set(header "${directory}/${stem}_interface.h")
    set(source "${directory}/${stem}_interface.cpp")
    add_custom_command(
      OUTPUT "${header}" "${source}"
      COMMAND ${generator} --output-dir "${directory}" "${path}"
      DEPENDS "${path}" "$<TARGET_FILE:${generator}>"
      COMMENT "Generating the C++ of the interface definition ${name}"
      VERBATIM)
    target_sources(${target} PRIVATE "${header}" "${source}")
  endforeach()
  target_include_directories(${target} PUBLIC "${directory}")
  target_link_libraries(${target} PUBLIC ipcpoke::service)
endfunction()
