# Warning and sanitizer flags, applied per target so third-party code built
# alongside (GoogleTest) keeps its own.
function(wl_target_defaults target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wconversion -Wshadow -Wpedantic
    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual -Wnon-virtual-dtor>
    # A function with external linkage needs a declaration in a header (or
    # belongs in an unnamed namespace): one defined alone is dead or private.
    $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>
    $<$<COMPILE_LANGUAGE:C>:-Wmissing-prototypes>)
  if(WL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

if(WL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Coverage feedback for libFuzzer in every project library; the fuzz targets
# themselves link the fuzzer's main (tests/fuzz).
if(WL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
