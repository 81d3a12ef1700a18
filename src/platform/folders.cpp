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

std::filesystem::path ResolveRuntime(const Environment& environment) {
  if (auto runtime = NonEmpty(environment, "TOVIK_RUNTIME_DIR")) return Tidy(*runtime);
  if (auto xdg = XdgFolder(environment, "XDG_RUNTIME_DIR")) return Tidy(*xdg / kProgramFolderName);
  return std::filesystem::path("/tmp") /
         (std::string(kProgramFolderName) + "-" + std::to_string(::getuid()));
}

// The folder is refused, not repaired: another user may have planted it to
// catch this user's endpoints. The message says how to start all the same.
[[noreturn]] void FailOn(const std::filesystem::path& folder, const std::string& what) {
  throw std::runtime_error("runtime folder " + folder.string() + ": " + what +
                           "; it is refused. To start anyway, set TOVIK_RUNTIME_DIR to a folder "
                           "of your own (it is made private, mode 0700), for example "
                           "TOVIK_RUNTIME_DIR=$HOME/.cache/tovik-run");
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
  folders.runtime = ResolveRuntime(environment);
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
  std::filesystem::create_directories(folders.home);
  std::filesystem::create_directories(folders.system);  // and windows on the way
}

void EnsureRuntimeFolder(const ProgramFolders& folders) {
  const std::filesystem::path& runtime = folders.runtime;
  std::filesystem::create_directories(runtime.parent_path());
  if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) FailOn(runtime, std::strerror(errno));

  // Checked and fixed through one descriptor, so that the folder cannot be
  // swapped between the check and the fix; O_NOFOLLOW refuses a link planted
  // in its place.
  const int fd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    FailOn(runtime, errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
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
  if (!problem.empty()) FailOn(runtime, problem);
}

}  // namespace tovik::platform
