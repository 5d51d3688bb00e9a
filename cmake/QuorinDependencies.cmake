# Every dependency comes from the system; a missing one stops the configure
# step with the name of the Debian package that provides it.
function(quorin_require package debian_package)
  find_package(${package} ${ARGN} QUIET)
  if(NOT ${package}_FOUND)
    message(FATAL_ERROR
      "${package} was not found. Install it with: apt-get install ${debian_package}")
  endif()
endfunction()

quorin_require(pugixml libpugixml-dev CONFIG)
quorin_require(nlohmann_json nlohmann-json3-dev 3.11 CONFIG)

if(QUORIN_BUILD_TESTS)
  quorin_require(GTest libgtest-dev CONFIG)
endif()
if(QUORIN_BUILD_BENCHMARKS)
  quorin_require(benchmark libbenchmark-dev CONFIG)
endif()
