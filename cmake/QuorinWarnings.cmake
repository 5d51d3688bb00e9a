option(QUORIN_WERROR "Treat compiler warnings as errors" OFF)

add_library(quorin_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(quorin_warnings INTERFACE -Wall -Wextra -Wpedantic
                                                   $<$<BOOL:${QUORIN_WERROR}>:-Werror>)
endif()
