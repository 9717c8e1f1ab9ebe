# ombrix_library(<folder> [LINKS ...])
#   Makes the static library ombrix_<folder> from every .cpp in the folder that is
#   not a test (*_test.cpp), a fuzz target (*_fuzz.cpp) or a benchmark (*_bench.cpp),
#   and, when tests are on, one test executable per *_test.cpp linked against it.
function(ombrix_library folder)
  cmake_parse_arguments(ARG "" "" "LINKS;TEST_LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  if(sources)
    add_library(ombrix_${folder} STATIC ${sources})
    target_include_directories(ombrix_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(ombrix_${folder} PUBLIC ${ARG_LINKS})
  else()
    # A folder whose sources are still to come: headers only.
    add_library(ombrix_${folder} INTERFACE)
    target_include_directories(ombrix_${folder} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(ombrix_${folder} INTERFACE ${ARG_LINKS})
  endif()
  if(OMBRIX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(test_source ${tests})
      get_filename_component(test_name ${test_source} NAME_WE)
      ombrix_test(${folder}_${test_name} ${test_source} LINKS ombrix_${folder} ${ARG_TEST_LINKS})
    endforeach()
  endif()
endfunction()

# ombrix_test(<name> <sources...> [LINKS ...])
#   A GoogleTest executable registered with CTest. Tests find the built binary and
#   the shared fixtures through OMBRIX_BINARY and OMBRIX_TESTDATA.
#   NEEDS_BINARY makes the test wait for the executable to be built.
function(ombrix_test name)
  cmake_parse_arguments(ARG "NEEDS_BINARY" "" "LINKS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    OMBRIX_BINARY="$<TARGET_FILE:ombrix>"
    OMBRIX_TESTDATA="${OMBRIX_TESTDATA_DIR}"
    OMBRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_NEEDS_BINARY)
    add_dependencies(${name} ombrix)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# ombrix_bench(<name> <sources...> [LINKS ...])
function(ombrix_bench name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
