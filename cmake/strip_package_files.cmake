# CPack step between staging and packing: strips the staged programs and static libraries the way
# Debian's own packages are stripped, so the package carries no debugging data, compiler notes or
# build-dependent archive metadata.
find_program(_ipcpoke_strip NAMES strip)
if(NOT _ipcpoke_strip)
  message(WARNING "strip not found: the package keeps its debugging data")
  return()
endif()

file(GLOB_RECURSE _ipcpoke_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(_ipcpoke_programs ${_ipcpoke_staged})
list(FILTER _ipcpoke_programs INCLUDE REGEX "/bin/[^/]+$")
set(_ipcpoke_archives ${_ipcpoke_staged})
list(FILTER _ipcpoke_archives INCLUDE REGEX "\\.a$")
foreach(_ipcpoke_file IN LISTS _ipcpoke_programs)
  execute_process(
    COMMAND "${_ipcpoke_strip}" --remove-section=.comment --remove-section=.note --strip-unneeded
            "${_ipcpoke_file}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(_ipcpoke_file IN LISTS _ipcpoke_archives)
  execute_process(
    COMMAND "${_ipcpoke_strip}" --strip-debug --remove-section=.comment --remove-section=.note
            --enable-deterministic-archives "${_ipcpoke_file}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
