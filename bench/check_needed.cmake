# Fails when PROGRAM asks the dynamic loader for a library outside ALLOWED
# (sonames separated by commas). Usage:
#   cmake -DREADELF=... -DPROGRAM=... -DALLOWED=a.so.1,b.so.6 -P check_needed.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
execute_process(COMMAND "${READELF}" -d -l "${PROGRAM}" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d -l ${PROGRAM} failed")
endif()
# The program's own dynamic loader is mapped for every dynamic program, named
# or not; on 32-bit ARM the program names it, for the stack protector's guard
# (__stack_chk_guard) that lives there.
if(dynamic MATCHES "Requesting program interpreter: ([^]\n]*)\]")
  get_filename_component(interpreter "${CMAKE_MATCH_1}" NAME)
  list(APPEND ALLOWED "${interpreter}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]\n]*\\]" entries "${dynamic}")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" soname "${entry}")
  if(NOT soname IN_LIST ALLOWED)
    message(FATAL_ERROR "${PROGRAM} loads ${soname} before main; only ${ALLOWED} belong "
            "on the request path (every library loaded is paid on every request)")
  endif()
  message(STATUS "loads ${soname}")
endforeach()
