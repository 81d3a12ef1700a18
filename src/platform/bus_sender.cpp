#include "platform/bus_sender.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/bus_serving_board.h"

namespace tovik::platform::bus {
namespace {

void Consume(msghdr& message, std::size_t count) {
  while (count > 0 && message.msg_iovlen > 0) {
    iovec& first = message.msg_iov[0];
    const std::size_t step = std::min(count, first.iov_len);
    first.iov_base = static_cast<std::uint8_t*>(first.iov_base) + step;
    first.iov_len -= step;
    count -= step;
    if (first.iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
  }
}

// Reads one reply frame; kClosed for the end of the stream, an error, or
// anything but a well-formed reply.
ReplyRead ReadReplyBytes(int fd, HeaderBytes& bytes, std::size_t got) {
  while (got < bytes.size()) {
    const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return {};
    }
  }
  const std::optional<FrameHeader> header = DecodeHeader(bytes).header;
  if (!header || header->kind != FrameKind::kReply || header->cb_data != 0) return {};
  return {ReplyRead::How::kReply, static_cast<std::int32_t>(header->dw_data)};
}

// Looks, without waiting, for the reply to a send that timed out: kTimedOut
// while it has not (wholly) come, kReply once it is read, kClosed when the
// receiver ended the connection instead.
ReplyRead TakeLateReply(int fd) {
  HeaderBytes bytes{};
  for (;;) {
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {ReplyRead::How::kTimedOut, 0};
    if (n <= 0) return {};
    if (static_cast<std::size_t>(n) < bytes.size()) return {ReplyRead::How::kTimedOut, 0};
    return ReadReplyBytes(fd, bytes, 0);
  }
}

// Writes `left` bytes of message, continuing a partial write once there is
// room again, until the deadline. A descriptor in its control part rides
// with the first byte that goes out.
WriteOutcome WriteMessage(int fd, msghdr& message, std::size_t left, Clock::time_point deadline) {
  bool started = false;
  while (left > 0) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      started = true;
      message.msg_control = nullptr;  // went out with the first bytes
      message.msg_controllen = 0;
      left -= static_cast<std::size_t>(sent);
      Consume(message, static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return WriteOutcome::kFailed;
    } else {
      const bool gone = sent < 0 && (errno == EPIPE || errno == ECONNRESET);
      return gone && !started ? WriteOutcome::kPeerGone : WriteOutcome::kFailed;
    }
  }
  return WriteOutcome::kWritten;
}

}  // namespace

WriteOutcome WriteFrame(int fd, const HeaderBytes& header, std::span<const std::uint8_t> data,
                        int attach_fd, Clock::time_point deadline) {
  std::array<iovec, 2> parts{{
      {const_cast<std::uint8_t*>(header.data()), header.size()},
      {const_cast<std::uint8_t*>(data.data()), data.size()},
  }};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = data.empty() ? 1 : 2;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> control{};
  if (attach_fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &attach_fd, sizeof(int));
  }
  return WriteMessage(fd, message, header.size() + data.size(), deadline);
}

WriteOutcome CompleteShortWrite(const ShortWrite& write, Clock::time_point deadline) {
  const std::size_t size = write.bytes.size();
  if (write.result >= 0 && static_cast<std::size_t>(write.result) == size) {
    return WriteOutcome::kWritten;
  }
  const bool no_room = write.result == -EAGAIN || write.result == -EWOULDBLOCK;
  if (write.result < 0 && !no_room) {
    const bool gone = write.result == -EPIPE || write.result == -ECONNRESET;
    return gone ? WriteOutcome::kPeerGone : WriteOutcome::kFailed;
  }
  const std::size_t sent = write.result > 0 ? static_cast<std::size_t>(write.result) : 0;
  iovec rest{const_cast<std::uint8_t*>(write.bytes.data() + sent), size - sent};
  msghdr message{};
  message.msg_iov = &rest;
  message.msg_iovlen = 1;
  const WriteOutcome outcome = WriteMessage(write.fd, message, size - sent, deadline);
  // Once part of the frame is out, the receiver may read it: never "gone".
  return outcome == WriteOutcome::kPeerGone && sent > 0 ? WriteOutcome::kFailed : outcome;
}

ReplyRead ReadReply(int fd, Clock::time_point deadline) {
  HeaderBytes bytes{};
  std::size_t got = 0;
  // A reply already there is taken without a wait (the clients of one
  // block answer side by side: most have by the time they are read).
  while (got < bytes.size()) {
    const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return {};
    } else if (n < 0 && errno != EINTR && !WaitForReply(fd, deadline)) {
      return {ReplyRead::How::kTimedOut, 0};
    }
  }
  return ReadReplyBytes(fd, bytes, got);
}

bool Link::Take(Clock::time_point deadline) {
  MutexLock lock(mutex_);
  while (taken_) {
    if (!lock.WaitUntil(released_, deadline) && taken_) return false;
  }
  taken_ = true;
  taker_ = std::this_thread::get_id();
  return true;
}

void Link::Give() {
  {
    MutexLock lock(mutex_);
    taken_ = false;
    taker_ = {};
  }
  released_.notify_one();
}

bool Link::TakenByThisThread() const {
  MutexLock lock(mutex_);
  return taken_ && taker_ == std::this_thread::get_id();
}

void Link::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  awaiting_late_reply_ = false;
  if (region_.bytes != nullptr) ::munmap(region_.bytes, kRegionBytes);
  if (region_.fd >= 0) ::close(region_.fd);
  region_ = Region{};
  frame_generation_ = 0;
}

std::uint8_t* Link::SharedRegion() {
  if (region_.bytes == nullptr) {
    if (const std::optional<Region> made = CreateRegion()) region_ = *made;
  }
  return region_.bytes;
}

void Link::RegionPassed() {
  if (region_.fd >= 0) ::close(region_.fd);
  region_.fd = -1;
}

bool Link::StillSlow() {
  if (!awaiting_late_reply_) return false;
  switch (TakeLateReply(fd_).how) {
    case ReplyRead::How::kTimedOut: return true;
    case ReplyRead::How::kReply: awaiting_late_reply_ = false; return false;
    case ReplyRead::How::kClosed: Close(); return false;
  }
  return false;
}

std::span<std::uint8_t> SharedFrameRegion::Acquire() {
  MutexLock lock(mutex_);
  while (leased_) lock.Wait(released_);
  leased_ = true;
  if (region_.bytes == nullptr) {
    if (const std::optional<Region> made = CreateRegion("tovik-bus-frame")) {
      region_ = *made;
      ++generation_;
    }
  }
  if (region_.bytes != nullptr) return {region_.bytes, kRegionBytes};
  if (!fallback_) fallback_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRegionBytes);
  return {fallback_.get(), kRegionBytes};
}

void SharedFrameRegion::Release() {
  {
    MutexLock lock(mutex_);
    if (retiring_) Retire();
    leased_ = false;
  }
  released_.notify_one();
}

std::optional<SharedFrameRegion::Place> SharedFrameRegion::Find(
    std::span<const std::uint8_t> data) {
  MutexLock lock(mutex_);
  if (!leased_ || region_.bytes == nullptr || data.empty()) return std::nullopt;
  const auto start = reinterpret_cast<std::uintptr_t>(region_.bytes);
  const auto at = reinterpret_cast<std::uintptr_t>(data.data());
  if (at < start || at - start > kRegionBytes || data.size() > kRegionBytes - (at - start)) {
    return std::nullopt;
  }
  return Place{region_.fd, generation_, static_cast<std::uint32_t>(at - start)};
}

void SharedFrameRegion::RetireAfterLease() {
  MutexLock lock(mutex_);
  retiring_ = true;
}

void SharedFrameRegion::Retire() {
  if (region_.bytes != nullptr) ::munmap(region_.bytes, kRegionBytes);
  if (region_.fd >= 0) ::close(region_.fd);
  region_ = Region{};
  retiring_ = false;
}

}  // namespace tovik::platform::bus
