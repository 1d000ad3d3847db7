# Run by the build (cmake -P): makes the single-subject atlas with
# quenra-phantom when the scans it is made from (Debian package
# mricron-data) are installed, and otherwise says what to install.
# Variables: PHANTOM (the program), OUTPUT (the atlas folder).
if(DEFINED ENV{QUENRA_MRICRON_DIR} AND NOT "$ENV{QUENRA_MRICRON_DIR}" STREQUAL "")
  set(templates "$ENV{QUENRA_MRICRON_DIR}")
else()
  set(templates "/usr/share/mricron/templates")
endif()
foreach(scan ch2better.nii.gz ch2bet.nii.gz ch2.nii.gz)
  if(NOT EXISTS "${templates}/${scan}")
    message(STATUS "The single-subject atlas is not made: ${templates}/${scan} is missing "
                   "(install the Debian package mricron-data, e.g. with scripts/install-deps)")
    return()
  endif()
endforeach()
execute_process(COMMAND "${PHANTOM}" "${OUTPUT}" --atlas-only
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quenra-phantom could not make the single-subject atlas:\n${out}${err}")
endif()
