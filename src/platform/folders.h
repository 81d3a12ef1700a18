// Where the program keeps its files on this platform: the home folder (the
// program folder and default data root, where quote servers push files), the
// stand-ins for the Windows and system folders and for drive letters, the
// state folder (the settings store, the protection key, the log: what no
// pushed file may reach), and the private runtime folder of the
// window-message bus.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovik::platform {

// Looks up an environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment (getenv).
Environment ProcessEnvironment();

struct ProgramFolders {
  std::filesystem::path home;     // $TOVIK_HOME, else $XDG_DATA_HOME/MarlStockclt,
                                  // else $HOME/.local/share/MarlStockclt
  std::filesystem::path windows;  // home/windows
  std::filesystem::path system;   // home/windows/system
  std::filesystem::path state;    // $TOVIK_STATE_DIR, else $TOVIK_HOME.state when TOVIK_HOME
                                  // is set, else $XDG_STATE_HOME/MarlStockclt, else
                                  // $HOME/.local/state/MarlStockclt; never inside home
  std::filesystem::path runtime;  // $TOVIK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/MarlStockclt,
                                  // else /tmp/MarlStockclt-<uid>
};

// Empty variables count as unset, and so do relative XDG paths (the XDG rules
// say to ignore them). The TOVIK_ variables may be relative; they are taken
// from the current folder. Raises std::runtime_error when no home can be
// found (none of TOVIK_HOME, XDG_DATA_HOME, HOME set), and when the state
// folder would lie inside the home folder (files pushed into the home could
// then replace the store). Touches no folder.
ProgramFolders ResolveProgramFolders(const Environment& environment = ProcessEnvironment());

// The folder standing in for drive `letter` (a-z, either case) of a path
// from a peer: home/drives/<lower-case letter>. Raises std::invalid_argument
// for anything but a letter.
std::filesystem::path DriveFolder(const std::filesystem::path& home, char letter);

// Creates home (mode 0700: notes and pushed texts are the user's own),
// windows and system where missing. Raises
// std::filesystem::filesystem_error on failure.
void EnsureHomeFolder(const ProgramFolders& folders);

// Creates the state folder (and its parents) with mode 0700 where missing,
// with the same ownership checks as the runtime folder. Raises
// std::runtime_error when it is not ours or not a folder.
void EnsureStateFolder(const ProgramFolders& folders);

// Moves a settings store and protection key left in the home folder by an
// older installation into the state folder. Call it only when the state
// folder was made by this start, so that it happens once: a store pushed
// into the home later is never taken. Returns the names of the files moved.
std::vector<std::string> MoveOldStateFromHome(const ProgramFolders& folders);

// Whether `path` lies inside `folder` (or is it), both taken by their real
// paths as far as they exist. Used to keep writes made for a peer out of the
// state folder.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The parts of IsInsideFolder, for callers that check many paths against
// one folder: the real path of the longest part of `path` that exists with
// the rest appended, and whether one path lies inside (or is) another, by
// their components alone.
std::filesystem::path RealAsFarAsItExists(const std::filesystem::path& path);
bool IsLexicallyInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Creates the runtime folder (and its parents) with mode 0700 where missing.
// An existing one must be a real folder owned by this user; its mode is
// narrowed to 0700 if group or others had access. Raises std::runtime_error
// when it is not ours or not a folder (a symbolic link included), since the
// bus's sockets must not sit where another user can reach them.
void EnsureRuntimeFolder(const ProgramFolders& folders);

}  // namespace tovik::platform
