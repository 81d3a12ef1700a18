#include "platform/bus_runtime_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/bus_sockets.h"

namespace tovik::platform::bus {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxClassNameBytes = 200;

std::string HandleHex(WindowHandle handle) {
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08x", handle);
  return text.data();
}

// Decimal digits of a non-zero 32-bit handle, with an optional line end.
std::optional<WindowHandle> ParseHandle(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  WindowHandle value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace

fs::path EndpointPath(const fs::path& runtime, WindowHandle handle) {
  return runtime / ("w-" + HandleHex(handle));
}

bool IsClassNameValid(std::string_view name) {
  if (name.empty() || name.size() > kMaxClassNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

fs::path ClassPath(const fs::path& runtime, std::string_view name) {
  return runtime / ("class-" + std::string(name));
}

std::optional<WindowHandle> ReadClassFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::array<char, 16> text{};
  const ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return ParseHandle(std::string_view(text.data(), static_cast<std::size_t>(got)));
}

[[noreturn]] void FailOn(const fs::path& path, int error, const char* what) {
  throw std::system_error(error, std::generic_category(),
                          std::string("window bus: ") + what + " " + path.string());
}

void WriteClassFile(const fs::path& runtime, std::string_view name, WindowHandle handle) {
  const fs::path target = ClassPath(runtime, name);
  const fs::path temp = runtime / (".class-" + std::string(name) + "." + HandleHex(handle));
  const std::string text = std::to_string(handle);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) FailOn(temp, errno, "cannot create");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlink(temp.c_str());
    FailOn(target, error, "cannot register class in");
  }
}

int ProbeEndpoint(const fs::path& endpoint, std::chrono::milliseconds limit) {
  const int fd = ConnectEndpoint(endpoint, Clock::now() + limit);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace tovik::platform::bus
