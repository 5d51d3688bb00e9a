# Fails unless each shared object in SHARED_OBJECTS (a list) holds pugixml as a
# private copy: no libpugixml among the libraries that it loads, and no pugixml
# symbol of its own in its dynamic symbol table.
#   cmake -DSHARED_OBJECTS="a.so;b.so" -P QuorinCheckPrivatePugixml.cmake

if(NOT SHARED_OBJECTS)
  message(FATAL_ERROR "usage: cmake -DSHARED_OBJECTS=<file;...> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()

function(quorin_run out_var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}): ${errors}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

foreach(shared_object IN LISTS SHARED_OBJECTS)
  quorin_run(libraries ldd "${shared_object}")
  if(libraries MATCHES "pugixml")
    message(FATAL_ERROR "${shared_object} loads the system's pugixml:\n${libraries}")
  endif()
  quorin_run(symbols nm --dynamic --defined-only --demangle "${shared_object}")
  if(symbols MATCHES "(^|\n)[0-9a-f]+ [A-Za-z] pugi::")
    message(FATAL_ERROR "${shared_object} exports pugixml's own symbols")
  endif()
  message(STATUS "${shared_object}: pugixml is private")
endforeach()
