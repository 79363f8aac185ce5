# Instrumented builds, each in a build directory of its own (scripts/test-sanitized,
# scripts/fuzz). The flags go on every target so that a fault in any library is caught
# where it happens, not only in the code a test links directly.

option(KOVA_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KOVA_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)

set(kova_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

if(KOVA_SANITIZE)
  add_compile_options(${kova_sanitizer_flags})
  add_link_options(-fsanitize=address,undefined)
endif()

if(KOVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOVA_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  # Coverage hooks for libFuzzer everywhere; only the fuzz targets link its main.
  add_compile_options(-fsanitize=fuzzer-no-link ${kova_sanitizer_flags})
  add_link_options(-fsanitize=fuzzer-no-link,address,undefined)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # libstdc++ 12 hides <expected> unless __cpp_concepts says C++20 concepts are
    # complete; clang 16 implements what <expected> needs but announces 201907.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  endif()
endif()
