#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tovik::platform {
namespace {

constexpr const char* kProgramFolderName = "MarlStockclt";

std::optional<std::string> NonEmpty(const Environment& environment, const char* name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An XDG base folder: set, non-empty and absolute, or nothing.
std::optional<std::filesystem::path> XdgFolder(const Environment& environment, const char* name) {
  std::optional<std::string> value = NonEmpty(environment, name);
  if (!value || !std::filesystem::path(*value).is_absolute()) return std::nullopt;
  return std::filesystem::path(*value);
}

// Without a trailing separator, so that the home prints as the original's
// program folder did (the InstallPath value has no trailing backslash).
std::filesystem::path Tidy(const std::filesystem::path& path) {
  std::filesystem::path tidy = std::filesystem::absolute(path).lexically_normal();
  if (!tidy.has_filename() && tidy.has_relative_path()) tidy = tidy.parent_path();
  return tidy;
}

std::filesystem::path ResolveHome(const Environment& environment) {
  if (auto home = NonEmpty(environment, "TOVIK_HOME")) return Tidy(*home);
  if (auto data = XdgFolder(environment, "XDG_DATA_HOME")) return Tidy(*data / kProgramFolderName);
  if (auto user_home = NonEmpty(environment, "HOME")) {
    return Tidy(std::filesystem::path(*user_home) / ".local" / "share" / kProgramFolderName);
  }
  throw std::runtime_error("no home folder for the program: set TOVIK_HOME or HOME");
}

std::filesystem::path ResolveState(const Environment& environment) {
  if (auto state = NonEmpty(environment, "TOVIK_STATE_DIR")) return Tidy(*state);
  if (auto home = NonEmpty(environment, "TOVIK_HOME")) {
    std::filesystem::path beside = Tidy(*home);
    beside += ".state";
    return beside;
  }
  if (auto xdg = XdgFolder(environment, "XDG_STATE_HOME")) return Tidy(*xdg / kProgramFolderName);
  if (auto user_home = NonEmpty(environment, "HOME")) {
    return Tidy(std::filesystem::path(*user_home) / ".local" / "state" / kProgramFolderName);
  }
  throw std::runtime_error("no state folder for the program: set TOVIK_STATE_DIR or HOME");
}

std::filesystem::path ResolveRuntime(const Environment& environment) {
  if (auto runtime = NonEmpty(environment, "TOVIK_RUNTIME_DIR")) return Tidy(*runtime);
  if (auto xdg = XdgFolder(environment, "XDG_RUNTIME_DIR")) return Tidy(*xdg / kProgramFolderName);
  return std::filesystem::path("/tmp") /
         (std::string(kProgramFolderName) + "-" + std::to_string(::getuid()));
}

// Makes `folder` (mode 0700) or checks the one there: a real folder owned by
// this user, narrowed to 0700 if group or others had access. Checked and
// fixed through one descriptor, so that the folder cannot be swapped between
// the check and the fix; O_NOFOLLOW refuses a link planted in its place.
void EnsurePrivateFolder(const std::filesystem::path& folder, const std::string& role,
                         const std::string& way_out) {
  auto fail = [&](const std::string& what) {
    throw std::runtime_error(role + " " + folder.string() + ": " + what + way_out);
  };
  std::filesystem::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(std::strerror(errno));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (info.st_uid != ::geteuid()) {
    problem = "owned by another user";
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    problem = std::strerror(errno);
  }
  ::close(fd);
  if (!problem.empty()) fail(problem);
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProgramFolders ResolveProgramFolders(const Environment& environment) {
  ProgramFolders folders;
  folders.home = ResolveHome(environment);
  folders.windows = folders.home / "windows";
  folders.system = folders.windows / "system";
  folders.state = ResolveState(environment);
  folders.runtime = ResolveRuntime(environment);
  if (IsLexicallyInside(folders.state, folders.home)) {
    throw std::runtime_error("the state folder " + folders.state.string() +
                             " lies inside the home folder " + folders.home.string() +
                             ", where quote servers push files: set TOVIK_STATE_DIR elsewhere");
  }
  return folders;
}

std::filesystem::path DriveFolder(const std::filesystem::path& home, char letter) {
  const bool upper = letter >= 'A' && letter <= 'Z';
  const bool lower = letter >= 'a' && letter <= 'z';
  if (!upper && !lower) {
    throw std::invalid_argument(std::string("not a drive letter: ") + letter);
  }
  const char name = upper ? static_cast<char>(letter - 'A' + 'a') : letter;
  return home / "drives" / std::string(1, name);
}

void EnsureHomeFolder(const ProgramFolders& folders) {
  std::filesystem::create_directories(folders.home.parent_path());
  // An existing home is left with the mode its user gave it.
  if (::mkdir(folders.home.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot make the home folder", folders.home,
                                            std::error_code(errno, std::generic_category()));
  }
  std::filesystem::create_directories(folders.system);  // and windows on the way
}

void EnsureRuntimeFolder(const ProgramFolders& folders) {
  // Refused, not repaired: another user may have planted it to catch this
  // user's endpoints. The message says how to start all the same.
  EnsurePrivateFolder(folders.runtime, "runtime folder",
                      "; it is refused. To start anyway, set TOVIK_RUNTIME_DIR to a folder of "
                      "your own (it is made private, mode 0700), for example "
                      "TOVIK_RUNTIME_DIR=$HOME/.cache/tovik-run");
}

void EnsureStateFolder(const ProgramFolders& folders) {
  EnsurePrivateFolder(folders.state, "state folder",
                      "; it is refused. To start anyway, set TOVIK_STATE_DIR to a folder of "
                      "your own (it is made private, mode 0700)");
}

std::vector<std::string> MoveOldStateFromHome(const ProgramFolders& folders) {
  std::vector<std::string> moved;
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm", "protect.key"}) {
    const std::filesystem::path from = folders.home / name;
    const std::filesystem::path to = folders.state / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(from, error))) continue;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, error))) continue;
    std::filesystem::rename(from, to, error);
    if (error) {
      // Another file system: copy, then remove the old one.
      std::filesystem::copy_file(from, to, error);
      if (error) continue;
      std::filesystem::permissions(
          to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
      std::filesystem::remove(from, error);
    }
    moved.emplace_back(name);
  }
  return moved;
}

bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return IsLexicallyInside(RealAsFarAsItExists(path), RealAsFarAsItExists(folder));
}

std::filesystem::path RealAsFarAsItExists(const std::filesystem::path& path) {
  std::filesystem::path existing = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path rest;
  std::error_code error;
  while (!existing.empty()) {
    const std::filesystem::path real = std::filesystem::canonical(existing, error);
    if (!error) return (real / rest).lexically_normal();
    if (existing == existing.root_path()) break;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  return std::filesystem::absolute(path).lexically_normal();
}

bool IsLexicallyInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace tovik::platform
