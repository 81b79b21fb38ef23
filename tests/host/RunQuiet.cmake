# Runs a C host and fails when it fails or writes anything to stderr: a library prints nothing
# to its host's stderr. Usage: cmake -DHOST=<program> -DLIBRARY=<library> -P RunQuiet.cmake
execute_process(COMMAND ${HOST} ${LIBRARY} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${HOST} ended with ${result}:\n${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "${HOST} wrote to stderr:\n${err}")
endif()
