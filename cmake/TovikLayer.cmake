# tovik_layer(<target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# One folder is one static library: every .cpp beside the folder's
# CMakeLists.txt except the *_test.cpp files. DEPS names the layers below it
# (the layer rule is what this list allows). The *_test.cpp files of the
# folder become <target>_tests, run by CTest.
function(tovik_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    # A folder whose first file is still being written builds as empty.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tovik_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  if(TOVIK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE
        ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} tovik_test_support
        GTest::gmock GTest::gtest GTest::gtest_main)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST)
    endif()
  endif()
endfunction()
