# clang 14's -fsanitize=function cannot emit coroutine frames ("Cannot represent
# a difference across sections"), so it stays off.
if(VORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzz build instruments everything it links, so coverage reaches the
# parsers in the libraries and not only the fuzz entry points; undefined
# behaviour aborts, so the fuzzer counts it as a finding.
if(VORN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
