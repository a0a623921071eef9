# Warnings for our own targets only; third-party headers come in as system includes.
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(VORN_WERROR)
  target_compile_options(vorn_warnings INTERFACE -Werror)
endif()
