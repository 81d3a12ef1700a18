// The runtime folder of the window-message bus: the names of window
// endpoints and class registrations in it, the class files, and the probe
// that tells a live endpoint from a stale one. Layout: README.md in this
// folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/window_bus.h"

namespace tovik::platform::bus {

// w-<8 hex digits> in the folder.
std::filesystem::path EndpointPath(const std::filesystem::path& runtime, WindowHandle handle);

// 1 to 200 of A-Z a-z 0-9 _ . -
bool IsClassNameValid(std::string_view name);

// class-<name> in the folder.
std::filesystem::path ClassPath(const std::filesystem::path& runtime, std::string_view name);

// The handle a class file names; nothing for a missing file or one that
// holds anything but the decimal digits of a non-zero handle (and one line
// end).
std::optional<WindowHandle> ReadClassFile(const std::filesystem::path& path);

// Raises std::system_error for `error`, naming what failed and the path.
[[noreturn]] void FailOn(const std::filesystem::path& path, int error, const char* what);

// Written beside the class file and renamed over it, so that a reader sees
// the old handle or the new one, never part of one. Raises
// std::system_error when it cannot.
void WriteClassFile(const std::filesystem::path& runtime, std::string_view name,
                    WindowHandle handle);

// 0 when the endpoint accepts a connection, else the error of the attempt
// (ECONNREFUSED: a socket file whose owner is gone).
int ProbeEndpoint(const std::filesystem::path& endpoint, std::chrono::milliseconds limit);

}  // namespace tovik::platform::bus
