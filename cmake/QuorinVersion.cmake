# The project's one version is the one in pyproject.toml. scikit-build-core
# passes it in; a plain CMake build reads it from the file, so that the native
# library and its CMake package carry the same version as the wheel.
#   QUORIN_VERSION          the version as written, e.g. 1.2.0rc1
#   QUORIN_RELEASE_VERSION  its numeric release part, for project(VERSION)

function(quorin_read_pyproject_version pyproject out_var)
  file(STRINGS "${pyproject}" lines)
  set(section "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*\\[([^]]*)\\]")
      set(section "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "project" AND line MATCHES "^[ \t]*version[ \t]*=[ \t]*\"([^\"]+)\"")
      set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${pyproject} has no version in its [project] table")
endfunction()

if(DEFINED SKBUILD_PROJECT_VERSION_FULL AND DEFINED SKBUILD_PROJECT_VERSION)
  set(QUORIN_VERSION "${SKBUILD_PROJECT_VERSION_FULL}")
  set(QUORIN_RELEASE_VERSION "${SKBUILD_PROJECT_VERSION}")
else()
  set(_quorin_pyproject "${CMAKE_CURRENT_SOURCE_DIR}/pyproject.toml")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_quorin_pyproject}")
  quorin_read_pyproject_version("${_quorin_pyproject}" QUORIN_VERSION)
  if(NOT QUORIN_VERSION MATCHES "^v?([0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?)")
    message(FATAL_ERROR "pyproject.toml: version \"${QUORIN_VERSION}\" does not start with a number")
  endif()
  set(QUORIN_RELEASE_VERSION "${CMAKE_MATCH_1}")
endif()
