# Each part of the library (core, reading, coco, dataset) is an object library
# compiled one way: its objects go into the native shared library and into the
# Python modules alike, only what carries QUORIN_API is exported, and
# QUORIN_BUILDING_LIBRARY tells core/export.h that the library is being built.
function(quorin_add_library_part name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_compile_features(${name} PUBLIC cxx_std_17)
  target_compile_definitions(${name} PRIVATE QUORIN_BUILDING_LIBRARY)
  target_link_libraries(${name} PRIVATE quorin_warnings)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
