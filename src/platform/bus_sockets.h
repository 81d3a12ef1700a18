// Socket helpers of the window-message bus that its receiver and its sender
// share: an endpoint's address, waits bounded by a deadline, and the
// connection to a window's endpoint.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace tovik::platform::bus {

using Clock = std::chrono::steady_clock;

// Nothing when the path is too long for a Unix socket's address.
std::optional<sockaddr_un> EndpointAddress(const std::filesystem::path& path);

const sockaddr* AsSockaddr(const sockaddr_un& address);

// Milliseconds left until deadline, at least 1 so that a poll never means
// "do not wait" or "wait for ever".
int RemainingMs(Clock::time_point deadline);

// Waits until fd is ready for events (or reports hang-up or an error, which
// the next call on it returns); false when the deadline passes first.
bool WaitReady(int fd, short events, Clock::time_point deadline);

// A socket connected to the endpoint, or -1 with errno telling why. A
// listener whose queue is full is waited for until the deadline (a Unix
// socket's connect honours the send time-out).
int ConnectEndpoint(const std::filesystem::path& endpoint, Clock::time_point deadline);

}  // namespace tovik::platform::bus
