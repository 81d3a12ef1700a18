// Paths of this build that tests use: the programs they start and the
// folder the window's pictures go to. Each test program's own generated
// source defines those it uses (tovik_build_paths in
// tests/support/CMakeLists.txt), so that no path is on a compiler command
// line: a test's objects are then the same in every checkout and build
// folder, and a build of the same commit elsewhere takes them from the
// compiler cache.
#pragma once

extern "C" {
extern const char tovik_tap_path[];
extern const char tovik_program_path[];
extern const char tovik_bridge_path[];
extern const char tovik_screenshot_dir[];
}

#define TOVIK_TAP_PATH tovik_tap_path
#define TOVIK_PROGRAM_PATH tovik_program_path
#define TOVIK_BRIDGE_PATH tovik_bridge_path
#define TOVIK_SCREENSHOT_DIR tovik_screenshot_dir
