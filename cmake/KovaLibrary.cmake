# One static library per top-level folder: sources from src/, public headers
# from include/, one GoogleTest executable from tests/.

function(kova_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2 -Wno-missing-field-initializers)
  if(KOVA_WERROR)
    # g++ 12's flow-based warnings misfire on std::expected/std::optional at -O2;
    # they stay visible but do not fail the build.
    target_compile_options(${target} PRIVATE -Werror
      -Wno-error=maybe-uninitialized -Wno-error=array-bounds
      -Wno-error=stringop-overflow -Wno-error=restrict)
  endif()
endfunction()

# kova_library(<name> DEPS <libs...> [TEST_DEPS <libs...>] [EXCLUDE <files...>])
function(kova_library name)
  cmake_parse_arguments(K "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(ex ${K_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(kova_${name} STATIC ${srcs})
  target_include_directories(kova_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kova_${name} PUBLIC ${K_DEPS})
  kova_warnings(kova_${name})

  if(KOVA_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(kova_${name}_tests ${tests})
      target_include_directories(kova_${name}_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(kova_${name}_tests PRIVATE
        kova_${name} ${K_TEST_DEPS} GTest::gtest GTest::gtest_main)
      target_compile_definitions(kova_${name}_tests PRIVATE
        KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      kova_warnings(kova_${name}_tests)
      gtest_discover_tests(kova_${name}_tests
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}."
        PROPERTIES LABELS ${name})
    endif()
  endif()
endfunction()
