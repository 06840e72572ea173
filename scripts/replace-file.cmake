# cmake -DSOURCE=<file> -DDESTINATION=<file> -P scripts/replace-file.cmake
#
# Puts SOURCE at DESTINATION without ever writing into the file that is already there: the copy is made
# under a temporary name in the destination's folder and renamed over the old file, and only when the
# contents differ. A running client keeps the library it mapped (the old file lives on until it lets go),
# where a copy in place would change the pages under it and crash it at its next call into the library.
cmake_minimum_required(VERSION 3.21)

if(NOT DEFINED SOURCE OR NOT DEFINED DESTINATION)
  message(FATAL_ERROR "replace-file: pass -DSOURCE=<file> -DDESTINATION=<file>")
endif()
if(NOT EXISTS "${SOURCE}" OR IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "replace-file: no file at ${SOURCE}")
endif()

if(EXISTS "${DESTINATION}" AND NOT IS_DIRECTORY "${DESTINATION}")
  file(SHA256 "${SOURCE}" source_hash)
  file(SHA256 "${DESTINATION}" destination_hash)
  if(source_hash STREQUAL destination_hash)
    return()
  endif()
endif()

get_filename_component(folder "${DESTINATION}" DIRECTORY)
get_filename_component(name "${DESTINATION}" NAME)
file(MAKE_DIRECTORY "${folder}")
# In the same folder, so that the rename stays on one file system and is atomic.
string(RANDOM LENGTH 12 suffix)
set(temporary "${folder}/.${name}.${suffix}.tmp")
file(COPY_FILE "${SOURCE}" "${temporary}" RESULT copied)
if(NOT copied STREQUAL "0")
  file(REMOVE "${temporary}")
  message(FATAL_ERROR "replace-file: cannot copy ${SOURCE} to ${temporary}: ${copied}")
endif()
file(RENAME "${temporary}" "${DESTINATION}" RESULT renamed)
if(NOT renamed STREQUAL "0")
  file(REMOVE "${temporary}")
  message(FATAL_ERROR "replace-file: cannot rename ${temporary} to ${DESTINATION}: ${renamed}")
endif()
