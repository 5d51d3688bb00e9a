# The native library: the same objects as the Python module, linked into a
# shared library with no dependency on Python, plus an installed CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(quorin_cpp_implementation SHARED)
add_library(quorin_cpp_implementation::quorin_cpp_implementation ALIAS quorin_cpp_implementation)
target_link_libraries(quorin_cpp_implementation
  PRIVATE quorin_core quorin_reading quorin_coco quorin_dataset quorin_writing
  PUBLIC pugixml::pugixml nlohmann_json::nlohmann_json)
target_include_directories(quorin_cpp_implementation PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quorin_cpp_implementation>)
target_compile_features(quorin_cpp_implementation PUBLIC cxx_std_17)
set_target_properties(quorin_cpp_implementation PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME quorin_cpp_implementation)

install(TARGETS quorin_cpp_implementation EXPORT quorin_cpp_implementationTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUORIN_CORE_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorin_cpp_implementation/core)
install(FILES ${QUORIN_READING_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorin_cpp_implementation/reading)
install(FILES ${QUORIN_COCO_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorin_cpp_implementation/coco)
install(FILES ${QUORIN_DATASET_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorin_cpp_implementation/dataset)
install(FILES ${QUORIN_WRITING_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorin_cpp_implementation/writing)

set(_quorin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quorin_cpp_implementation)
install(EXPORT quorin_cpp_implementationTargets
  NAMESPACE quorin_cpp_implementation::
  DESTINATION ${_quorin_cmake_dir})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/quorin_cpp_implementationConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorin_cpp_implementationConfig.cmake
  INSTALL_DESTINATION ${_quorin_cmake_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quorin_cpp_implementationConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quorin_cpp_implementationConfig.cmake
  ${PROJECT_BINARY_DIR}/quorin_cpp_implementationConfigVersion.cmake
  DESTINATION ${_quorin_cmake_dir})
