// A window endpoint on the message bus made by hand, without the bus: a
// Unix socket that listens at w-<hex> in the runtime folder and that the
// test serves (or leaves unanswered) byte by byte. For tests of peers the
// bus's own windows would never be: silent ones, and ones that record what
// arrives on the wire.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tovik::testing {

class RawWindowEndpoint {
 public:
  // Takes the first free handle from `first_handle` on; handle() is 0 when
  // none of the next 256 could be bound.
  RawWindowEndpoint(const std::filesystem::path& runtime, std::uint32_t first_handle) {
    for (handle_ = first_handle; handle_ < first_handle + 0x100; ++handle_) {
      char name[16];
      std::snprintf(name, sizeof name, "w-%08x", handle_);
      path_ = runtime / name;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 16) == 0) {
        return;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawWindowEndpoint() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  RawWindowEndpoint(const RawWindowEndpoint&) = delete;
  RawWindowEndpoint& operator=(const RawWindowEndpoint&) = delete;

  std::uint32_t handle() const { return fd_ >= 0 ? handle_ : 0; }
  int listen_fd() const { return fd_; }

 private:
  std::uint32_t handle_ = 0;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tovik::testing
