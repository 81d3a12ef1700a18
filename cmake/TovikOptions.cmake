# One INTERFACE target carries the language standard, warnings and hardening
# flags; every target of the project links it, so the rules live in one place.
add_library(tovik_options INTERFACE)
target_compile_features(tovik_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

target_compile_options(tovik_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough -Wformat=2
  -fstack-protector-strong)
# g++ 12 reports false overlaps in std::string's inlined copies at -O2 and
# above (GCC bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tovik_options INTERFACE -Wno-restrict)
endif()
# clang proves the lock rules marked in the code (platform/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tovik_options INTERFACE -Wthread-safety)
endif()
if(TOVIK_WERROR)
  target_compile_options(tovik_options INTERFACE -Werror)
endif()

# Library assertions everywhere; _FORTIFY_SOURCE needs an optimising build
# and gets in the way of the sanitizers.
target_compile_definitions(tovik_options INTERFACE _GLIBCXX_ASSERTIONS)
if(NOT TOVIK_SANITIZE)
  target_compile_definitions(tovik_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
target_link_options(tovik_options INTERFACE -Wl,-z,relro -Wl,-z,now)

if(TOVIK_SANITIZE)
  target_compile_options(tovik_options INTERFACE
    -fsanitize=${TOVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tovik_options INTERFACE -fsanitize=${TOVIK_SANITIZE})
endif()
if(TOVIK_BUILD_FUZZERS)
  # Libraries get coverage instrumentation; only fuzz targets link libFuzzer's main.
  target_compile_options(tovik_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
