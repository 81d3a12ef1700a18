# Compiles through ccache where it is installed, so that a second build of
# the same sources (another preset's unchanged files, a fresh clone of the
# same commit in another folder) takes its objects from the cache.
#
# The base folder is the source tree and the build folder is left out of the
# hash, so a clone elsewhere hits what an earlier clone put in the cache.
# Without ccache, or with a launcher already chosen, nothing changes.
option(TOVIK_CCACHE "Compile through ccache when it is installed" ON)
find_program(TOVIK_CCACHE_PROGRAM ccache)
if(TOVIK_CCACHE AND TOVIK_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${TOVIK_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  message(STATUS "Compiling through ${TOVIK_CCACHE_PROGRAM}")
endif()
