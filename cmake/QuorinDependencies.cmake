# Every dependency comes from the system; a missing one stops the configure
# step with the name of the Debian package that provides it.
function(quorin_require package debian_package)
  find_package(${package} ${ARGN} QUIET)
  if(NOT ${package}_FOUND)
    message(FATAL_ERROR
      "${package} was not found. Install it with: apt-get install ${debian_package}")
  endif()
  set(${package}_VERSION "${${package}_VERSION}" PARENT_SCOPE)
endfunction()

# pugixml goes into each shared object that the build makes (the Python
# modules and the native library) as a private copy: the static archive,
# position-independent in Debian's libpugixml-dev, with its symbols kept out of
# the dynamic symbol table. Nothing built here then needs libpugixml.so at run
# time, and no other copy of pugixml in the process can take the place of ours.
# Every target of this build names pugixml::pugixml, so that one target is
# pointed at the archive.
function(quorin_link_pugixml_statically)
  if(NOT TARGET pugixml::static)
    message(FATAL_ERROR "pugixml was found without its static library. "
                        "Install it with: apt-get install libpugixml-dev")
  endif()
  set_target_properties(pugixml::pugixml PROPERTIES
    INTERFACE_LINK_LIBRARIES pugixml::static
    INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,libpugixml.a")
endfunction()

quorin_require(pugixml libpugixml-dev CONFIG)
quorin_link_pugixml_statically()
quorin_require(nlohmann_json nlohmann-json3-dev 3.11 CONFIG)

if(QUORIN_BUILD_TESTS)
  quorin_require(GTest libgtest-dev CONFIG)
endif()
if(QUORIN_BUILD_BENCHMARKS)
  quorin_require(benchmark libbenchmark-dev CONFIG)
endif()
