# SETUPSYNC_METRONOME_FILE_GUID: the file GUID of the board's Metronome
# architectural protocol driver, which the drivers' dependency expression
# runs them BEFORE. Taken as the registry form, braced, or the C structure a
# .dec writes; kept in the cache in the registry form. An empty value means
# the default. A value refused here fails the configure that got it and
# leaves the setting that was in force before it, so a later plain build
# does not trip over it again.

set(SETUP_SYNC_DEFAULT_METRONOME_FILE_GUID "C8339973-A563-4561-B858-D8476F9DEFC4")

# CMake's regular expressions have no repeat counts.
string(REPEAT "[0-9A-F]" 4 _SETUP_SYNC_HEX4)
set(_SETUP_SYNC_REGISTRY
    "${_SETUP_SYNC_HEX4}${_SETUP_SYNC_HEX4}-${_SETUP_SYNC_HEX4}-${_SETUP_SYNC_HEX4}-${_SETUP_SYNC_HEX4}-${_SETUP_SYNC_HEX4}${_SETUP_SYNC_HEX4}${_SETUP_SYNC_HEX4}")
string(REPEAT ",0X[0-9A-F]+" 7 _SETUP_SYNC_SEVEN_BYTES)
set(_SETUP_SYNC_STRUCT "^{0X[0-9A-F]+,0X[0-9A-F]+,0X[0-9A-F]+,{0X[0-9A-F]+${_SETUP_SYNC_SEVEN_BYTES}}}$")

# A field of the C structure as DIGITS hex digits, in OUT; empty when it
# holds more.
function(_setup_sync_struct_field FIELD DIGITS OUT)
  string(REGEX REPLACE "^0X0*" "" VALUE "${FIELD}")
  string(LENGTH "${VALUE}" LENGTH)
  if(LENGTH GREATER DIGITS)
    set(${OUT} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR PAD "${DIGITS} - ${LENGTH}")
  string(REPEAT "0" ${PAD} ZEROS)
  set(${OUT} "${ZEROS}${VALUE}" PARENT_SCOPE)
endfunction()

# TEXT in the registry form, upper case, in OUT; empty when TEXT is none of
# the three forms.
function(setup_sync_normalise_guid TEXT OUT)
  set(${OUT} "" PARENT_SCOPE)
  # A semicolon would make the value a list; no form holds one.
  if(TEXT MATCHES ";")
    return()
  endif()
  string(TOUPPER "${TEXT}" VALUE)
  string(REGEX REPLACE "[ \t\r\n]" "" VALUE "${VALUE}")
  # Braces around the registry form; the C structure keeps its own.
  if(NOT VALUE MATCHES "^{0X" AND VALUE MATCHES "^{(.*)}$")
    set(VALUE "${CMAKE_MATCH_1}")
  endif()
  if(VALUE MATCHES "^${_SETUP_SYNC_REGISTRY}$")
    set(${OUT} "${VALUE}" PARENT_SCOPE)
    return()
  endif()
  if(NOT VALUE MATCHES "${_SETUP_SYNC_STRUCT}")
    return()
  endif()
  string(REGEX REPLACE "[{}]" "" VALUE "${VALUE}")
  string(REPLACE "," ";" FIELDS "${VALUE}")
  set(WIDTHS 8 4 4 2 2 2 2 2 2 2 2)
  set(PARTS "")
  foreach(INDEX RANGE 10)
    list(GET FIELDS ${INDEX} FIELD)
    list(GET WIDTHS ${INDEX} WIDTH)
    _setup_sync_struct_field("${FIELD}" ${WIDTH} PART)
    if(PART STREQUAL "")
      return()
    endif()
    list(APPEND PARTS "${PART}")
  endforeach()
  list(GET PARTS 0 1 2 A)
  list(JOIN A "-" A)
  list(SUBLIST PARTS 3 2 B)
  list(JOIN B "" B)
  list(SUBLIST PARTS 5 6 C)
  list(JOIN C "" C)
  set(${OUT} "${A}-${B}-${C}" PARENT_SCOPE)
endfunction()

# Sets SETUPSYNC_METRONOME_FILE_GUID, in the cache and here, to the value
# given, normalised, or fails the configure leaving the previous one.
macro(setup_sync_metronome_file_guid)
  set(_SETUP_SYNC_DOC
      "File GUID of the board's Metronome architectural protocol driver; the drivers run before it (empty: ${SETUP_SYNC_DEFAULT_METRONOME_FILE_GUID})")
  set(SETUPSYNC_METRONOME_FILE_GUID "${SETUP_SYNC_DEFAULT_METRONOME_FILE_GUID}" CACHE STRING "${_SETUP_SYNC_DOC}")
  # What the last configure that succeeded took; the default before any.
  if(NOT DEFINED CACHE{_SETUP_SYNC_METRONOME_IN_FORCE})
    set(_SETUP_SYNC_METRONOME_IN_FORCE "${SETUP_SYNC_DEFAULT_METRONOME_FILE_GUID}" CACHE INTERNAL "")
  endif()
  set(_SETUP_SYNC_GIVEN "$CACHE{SETUPSYNC_METRONOME_FILE_GUID}")
  if(_SETUP_SYNC_GIVEN MATCHES "^[ \t\r\n]*$")
    set(_SETUP_SYNC_GUID "${SETUP_SYNC_DEFAULT_METRONOME_FILE_GUID}")
  else()
    setup_sync_normalise_guid("${_SETUP_SYNC_GIVEN}" _SETUP_SYNC_GUID)
  endif()
  if(_SETUP_SYNC_GUID STREQUAL "")
    # Written back before failing: the cache that is saved holds it.
    set(SETUPSYNC_METRONOME_FILE_GUID "$CACHE{_SETUP_SYNC_METRONOME_IN_FORCE}" CACHE STRING "${_SETUP_SYNC_DOC}" FORCE)
    message(FATAL_ERROR
        "SETUPSYNC_METRONOME_FILE_GUID '${_SETUP_SYNC_GIVEN}' is not a GUID. Give it as "
        "C8339973-A563-4561-B858-D8476F9DEFC4, as {C8339973-A563-4561-B858-D8476F9DEFC4}, or as a .dec writes it, "
        "{ 0xC8339973, 0xA563, 0x4561, { 0xB8, 0x58, 0xD8, 0x47, 0x6F, 0x9D, 0xEF, 0xC4 }}; "
        "empty for the default. The setting stays $CACHE{_SETUP_SYNC_METRONOME_IN_FORCE}.")
  endif()
  set(SETUPSYNC_METRONOME_FILE_GUID "${_SETUP_SYNC_GUID}" CACHE STRING "${_SETUP_SYNC_DOC}" FORCE)
  set(_SETUP_SYNC_METRONOME_IN_FORCE "${_SETUP_SYNC_GUID}" CACHE INTERNAL "")
  # A normal variable of the name, from the command line's project or an
  # older policy, must not hide the cache's.
  set(SETUPSYNC_METRONOME_FILE_GUID "${_SETUP_SYNC_GUID}")
endmacro()
