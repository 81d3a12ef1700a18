#include "platform/window_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folders.h"

namespace tovik::platform {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Frames. The byte layout is written up in README.md beside this file.

constexpr std::uint32_t kFrameMagic = 0x4B425654;  // the bytes "TVBK"
constexpr std::size_t kHeaderBytes = 32;
using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;

constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kKindAt = 4;
constexpr std::size_t kFlagsAt = 5;
constexpr std::size_t kReservedAt = 6;  // two bytes, zero
constexpr std::size_t kFromAt = 8;
constexpr std::size_t kMessageAt = 12;
constexpr std::size_t kWparamAt = 16;
constexpr std::size_t kLparamAt = 20;
constexpr std::size_t kDwDataAt = 24;
constexpr std::size_t kCbDataAt = 28;

enum class FrameKind : std::uint8_t { kSend = 1, kPost = 2, kReply = 3 };

// The flags byte. With kSharedData the cb_data bytes are not on the socket
// but at the start of the shared region the sender attached to the
// connection; only a send (whose sender waits for the reply before it
// touches the region again) may carry it.
constexpr std::uint8_t kSharedData = 0x01;
// With kSharedFrame the cb_data bytes are in the shared frame region the
// sender attached to the connection (one region for all its connections),
// at the offset that follows the header on the socket in place of the data.
// Sends only, and never together with kSharedData.
constexpr std::uint8_t kSharedFrame = 0x02;
constexpr std::size_t kFrameOffsetBytes = 4;

// Data at least this long goes through the shared region of a connection:
// below it, one more copy through the socket costs less than the region's
// upkeep (and a small frame never makes one).
constexpr std::size_t kSharedDataMinBytes = 64 * 1024;
// The size of a sender's region: the largest data a frame carries.
constexpr std::size_t kRegionBytes = WindowBus::kMaxDataBytes;

struct FrameHeader {
  FrameKind kind = FrameKind::kSend;
  bool shared_data = false;   // the kSharedData flag
  bool shared_frame = false;  // the kSharedFrame flag
  WindowHandle from = 0;
  std::uint32_t message = 0;
  std::uint32_t wparam = 0;
  std::uint32_t lparam = 0;
  std::uint32_t dw_data = 0;  // in a reply: the result
  std::uint32_t cb_data = 0;
};

void PutU32(HeaderBytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(const HeaderBytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

HeaderBytes EncodeHeader(const FrameHeader& header) {
  HeaderBytes bytes{};
  PutU32(bytes, kMagicAt, kFrameMagic);
  bytes[kKindAt] = static_cast<std::uint8_t>(header.kind);
  bytes[kFlagsAt] = static_cast<std::uint8_t>((header.shared_data ? kSharedData : 0) |
                                              (header.shared_frame ? kSharedFrame : 0));
  PutU32(bytes, kFromAt, header.from);
  PutU32(bytes, kMessageAt, header.message);
  PutU32(bytes, kWparamAt, header.wparam);
  PutU32(bytes, kLparamAt, header.lparam);
  PutU32(bytes, kDwDataAt, header.dw_data);
  PutU32(bytes, kCbDataAt, header.cb_data);
  return bytes;
}

// Nothing for a header that breaks the format: another magic, an unknown
// kind, an unknown flag, both shared flags, or shared data on anything but
// a send, reserved bytes that are not zero, or more data than a frame
// carries.
std::optional<FrameHeader> DecodeHeader(const HeaderBytes& bytes) {
  if (GetU32(bytes, kMagicAt) != kFrameMagic) return std::nullopt;
  const std::uint8_t kind = bytes[kKindAt];
  if (kind < 1 || kind > 3) return std::nullopt;
  const std::uint8_t flags = bytes[kFlagsAt];
  if ((flags & ~(kSharedData | kSharedFrame)) != 0) return std::nullopt;
  if (flags == (kSharedData | kSharedFrame)) return std::nullopt;
  if (flags != 0 && kind != static_cast<std::uint8_t>(FrameKind::kSend)) return std::nullopt;
  for (std::size_t i = kReservedAt; i < kFromAt; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  FrameHeader header;
  header.kind = static_cast<FrameKind>(kind);
  header.shared_data = flags == kSharedData;
  header.shared_frame = flags == kSharedFrame;
  header.from = GetU32(bytes, kFromAt);
  header.message = GetU32(bytes, kMessageAt);
  header.wparam = GetU32(bytes, kWparamAt);
  header.lparam = GetU32(bytes, kLparamAt);
  header.dw_data = GetU32(bytes, kDwDataAt);
  header.cb_data = GetU32(bytes, kCbDataAt);
  if (header.cb_data > WindowBus::kMaxDataBytes) return std::nullopt;
  return header;
}

// ---------------------------------------------------------------------------
// Names in the runtime folder.

constexpr std::size_t kMaxClassNameBytes = 200;

std::string HandleHex(WindowHandle handle) {
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08x", handle);
  return text.data();
}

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

// Written beside the class file and renamed over it, so that a reader sees
// the old handle or the new one, never part of one.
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

// ---------------------------------------------------------------------------
// Sockets.

std::optional<sockaddr_un> EndpointAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

const sockaddr* AsSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Milliseconds left until deadline, at least 1 so that a poll never means
// "do not wait" or "wait for ever".
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, 24 * 3600 * 1000));
}

// Waits until fd is ready for events (or reports hang-up or an error, which
// the next call on it returns); false when the deadline passes first.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A socket connected to the endpoint, or -1 with errno telling why. A
// listener whose queue is full is waited for until the deadline (a Unix
// socket's connect honours the send time-out).
int ConnectEndpoint(const fs::path& endpoint, Clock::time_point deadline) {
  const std::optional<sockaddr_un> address = EndpointAddress(endpoint);
  if (!address) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int wait_ms = RemainingMs(deadline);
  timeval wait{};
  wait.tv_sec = wait_ms / 1000;
  wait.tv_usec = (wait_ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, AsSockaddr(*address), sizeof *address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Room for a whole block where the system allows it: fewer rounds of
  // partial writes (the kernel caps this at its own limit).
  const int buffer = static_cast<int>(WindowBus::kMaxDataBytes + kHeaderBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

// 0 when the endpoint accepts a connection, else the error of the attempt
// (ECONNREFUSED: a socket file whose owner is gone).
int ProbeEndpoint(const fs::path& endpoint, std::chrono::milliseconds limit) {
  const int fd = ConnectEndpoint(endpoint, Clock::now() + limit);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The connecting process when it runs as this user, else nothing.
std::optional<pid_t> PeerOfThisUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.uid != ::geteuid()) {
    return std::nullopt;
  }
  return credentials.pid;
}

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

enum class WriteOutcome {
  kWritten,
  kPeerGone,  // the peer had closed before any byte of the frame went out
  kFailed,
};

// Room for the descriptors a peer may pass with one read; more than the one
// the format allows, so that extra ones arrive (and are closed) rather than
// being dropped unseen.
constexpr std::size_t kPassedFdsRoom = 4;
using ControlBytes = std::array<std::uint8_t, CMSG_SPACE(sizeof(int) * kPassedFdsRoom)>;

// Header and data go out in one call where the socket takes them whole; a
// partial write continues once there is room again, until the deadline.
// attach_fd (-1 for none) rides with the first byte that goes out.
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
  std::size_t left = header.size() + data.size();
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

// ---------------------------------------------------------------------------
// Serving sends while waiting.

// A thread that is waiting for the reply to its own send runs the sends that
// arrive meanwhile for the windows it owns, as a window thread inside
// SendMessage does: otherwise two windows that send to each other from
// their handlers (a registration answered with a message back) would each
// wait for the other until a time-out. Process-wide, since one thread may
// own windows of several buses.
class ServingBoard {
 public:
  // A send's handler call, offered to its window's owner thread while the
  // receiving thread also hands it to the dispatcher: whichever claims it
  // first runs it, the other leaves it.
  struct Call {
    std::thread::id owner;
    const std::function<void()>* run = nullptr;  // runs the handler and writes the reply
    bool claimed = false;                        // guarded by the board's mutex
    bool by_waiter = false;                      // guarded by the board's mutex
    bool done = false;                           // guarded by the board's mutex
  };

  static ServingBoard& Instance() {
    // Never destroyed: receiving threads may outlive static destruction.
    static ServingBoard* const board = new ServingBoard();
    return *board;
  }

  // The receiving side, before the dispatcher: wakes the owner if it waits.
  void Offer(Call& call) {
    int wake = -1;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(&call);
      const auto waiting = waiting_.find(call.owner);
      if (waiting != waiting_.end()) wake = waiting->second.fd;
    }
    if (wake >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake, &one, sizeof one);
    }
  }

  // The dispatcher's path takes the call; false when a waiting owner has.
  bool ClaimForDispatch(Call& call) {
    std::lock_guard lock(mutex_);
    if (call.claimed) return false;
    call.claimed = true;
    return true;
  }

  // Ends the offer; when a waiting owner took the call, returns (true) only
  // once it is done with it.
  bool Withdraw(Call& call) {
    std::unique_lock lock(mutex_);
    std::erase(calls_, &call);
    done_.wait(lock, [&call] { return !call.by_waiter || call.done; });
    return call.by_waiter;
  }

  // The waiting side: from BeginWait to EndWait this thread is woken (the
  // descriptor returned becomes readable) when a send is offered to it. -1:
  // no descriptor could be made; the thread then serves nothing.
  int BeginWait() {
    const int fd = ThisThreadWake();
    if (fd < 0) return -1;
    std::lock_guard lock(mutex_);
    Waiting& waiting = waiting_[std::this_thread::get_id()];
    waiting.fd = fd;
    ++waiting.depth;  // a served handler may send and wait in turn
    return fd;
  }
  void EndWait() {
    std::lock_guard lock(mutex_);
    const auto waiting = waiting_.find(std::this_thread::get_id());
    if (waiting != waiting_.end() && --waiting->second.depth == 0) waiting_.erase(waiting);
  }

  // Runs every call offered to this thread's windows, the oldest first.
  void ServeOwn() {
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      Call* taken = nullptr;
      {
        std::lock_guard lock(mutex_);
        for (Call* call : calls_) {
          if (call->owner != self || call->claimed) continue;
          call->claimed = true;
          call->by_waiter = true;
          taken = call;
          break;
        }
      }
      if (taken == nullptr) return;
      (*taken->run)();  // catches what the handler throws
      {
        std::lock_guard lock(mutex_);
        taken->done = true;
      }
      done_.notify_all();
    }
  }

 private:
  struct Waiting {
    int fd = -1;
    int depth = 0;
  };
  // One eventfd per thread, made on its first wait, closed when it ends.
  static int ThisThreadWake() {
    struct Wake {
      int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      ~Wake() {
        if (fd >= 0) ::close(fd);
      }
    };
    thread_local const Wake wake;
    return wake.fd;
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Call*> calls_;                              // guarded by mutex_
  std::unordered_map<std::thread::id, Waiting> waiting_;  // guarded by mutex_
};

// Whether this thread owns a window (it created one of a bus with a
// dispatcher, or ran a dispatched handler call): only then does it serve
// while it waits.
thread_local bool t_owns_windows = false;

// WaitReady(fd, POLLIN) for a reply; meanwhile a thread that owns windows
// runs the sends offered to them.
bool WaitForReply(int fd, Clock::time_point deadline) {
  if (!t_owns_windows) return WaitReady(fd, POLLIN, deadline);
  ServingBoard& board = ServingBoard::Instance();
  const int wake = board.BeginWait();
  if (wake < 0) return WaitReady(fd, POLLIN, deadline);
  struct EndWait {
    ServingBoard& board;
    ~EndWait() { board.EndWait(); }
  } const end{board};
  for (;;) {
    board.ServeOwn();
    std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
    const int ready = ::poll(watched.data(), watched.size(), RemainingMs(deadline));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && watched[0].revents != 0) return true;
    if (ready > 0 && watched[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(wake, &count, sizeof count);
    }
    if (ready == 0 && Clock::now() >= deadline) return false;
  }
}

struct ReplyRead {
  enum class How { kReply, kTimedOut, kClosed } how = How::kClosed;
  std::int32_t result = 0;
};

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
  const std::optional<FrameHeader> header = DecodeHeader(bytes);
  if (!header || header->kind != FrameKind::kReply || header->cb_data != 0) return {};
  return {ReplyRead::How::kReply, static_cast<std::int32_t>(header->dw_data)};
}

// The reply frame that answers the frame just written.
ReplyRead ReadReply(int fd, Clock::time_point deadline) {
  HeaderBytes bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    if (!WaitForReply(fd, deadline)) return {ReplyRead::How::kTimedOut, 0};
    const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return {};
    }
  }
  return ReadReplyBytes(fd, bytes, got);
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

// Keeps the first descriptor passed in a received message in *kept (when
// that is still -1) and closes every other one.
void TakePassedFds(msghdr& message, int* kept) {
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
      if (*kept < 0) {
        *kept = passed;
      } else {
        ::close(passed);
      }
    }
  }
}

// ReadExactly for a frame header, which may come with a passed descriptor:
// the first one passed is left in *passed (the caller closes it), others
// are closed. Descriptors passed with data bytes, which are read with plain
// recv, are closed by the system. The whole header must have come by
// `complete_by` when that is given; else the wait for its first byte has no
// limit and the rest must follow within `rest_within`. False on a deadline
// passed, the end of the stream, an error, or a socket shut down.
bool ReadHeaderExactly(int fd, HeaderBytes& bytes, int* passed,
                       std::optional<Clock::time_point> complete_by,
                       std::chrono::milliseconds rest_within) {
  std::size_t got = 0;
  std::optional<Clock::time_point> deadline = complete_by;
  while (got < bytes.size()) {
    if (deadline) {
      if (!WaitReady(fd, POLLIN, *deadline)) return false;
    } else {
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, -1);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
    }
    iovec part{bytes.data() + got, bytes.size() - got};
    alignas(cmsghdr) ControlBytes control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // A read stops short after bytes that carried descriptors: loop.
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      TakePassedFds(message, passed);
      got += static_cast<std::size_t>(n);
      if (!deadline) deadline = Clock::now() + rest_within;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
  }
  return true;
}

// Blocking reads on a receiving thread; false at the end of the stream, on
// an error, or once the socket has been shut down.
bool ReadExactly(int fd, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, into + got, size - got, MSG_WAITALL);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* from, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, from + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Shared regions.

// A sender's region for one connection: a sealed memfd the size of the
// largest data, mapped for writing; the descriptor is for passing once.
struct Region {
  int fd = -1;
  std::uint8_t* bytes = nullptr;
};

// The seals keep the file's size fixed for good: the receiver maps it once
// and reads any cb_data up to that size without the risk of a fault.
std::optional<Region> CreateRegion(const char* name = "tovik-bus-data") {
  const int fd = ::memfd_create(name, MFD_ALLOW_SEALING | MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (::ftruncate(fd, static_cast<off_t>(kRegionBytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  void* bytes = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) {
    ::close(fd);
    return std::nullopt;
  }
  return Region{fd, static_cast<std::uint8_t*>(bytes)};
}

// A region passed by a peer, mapped for reading, with the bytes it can be
// trusted for.
struct PeerRegion {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

// Maps a passed region and closes fd. Nothing unless the file is sealed
// against shrinking and growing: a peer that could shrink it under our
// mapping would make a read of it fault.
std::optional<PeerRegion> MapPeerRegion(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat info {};
  const bool fixed = seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && (seals & F_SEAL_GROW) != 0;
  if (!fixed || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Nothing beyond the largest data is ever read.
  const std::size_t size = std::min(static_cast<std::size_t>(info.st_size), kRegionBytes);
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (bytes == MAP_FAILED) return std::nullopt;
  return PeerRegion{static_cast<const std::uint8_t*>(bytes), size};
}

// ---------------------------------------------------------------------------
// Receiving.

constexpr int kListenBacklog = 64;
constexpr std::size_t kMaxConnectionsPerWindow = 64;
constexpr int kHandleAttempts = 32;
// How long the bus, when it goes, waits for handler calls that sit in the
// dispatcher (their owner thread may be the one destroying the bus).
constexpr std::chrono::milliseconds kDispatchGrace{100};
// A bound on the wait for the receiving threads that are not in the
// dispatcher; shutting their sockets down ends them at once.
constexpr std::chrono::seconds kReaderStopLimit{5};
// Pause before accepting again when the process is out of descriptors.
constexpr int kAcceptBackoffMs = 50;

// What the receiving threads share with the bus. They keep it alive, so a
// thread still inside the dispatcher when the bus goes touches nothing freed.
struct BusCore {
  BusCore(Dispatcher run_on_owner, const WindowBusOptions& options)
      : inline_dispatch(!run_on_owner),
        dispatcher(run_on_owner ? std::move(run_on_owner)
                                : [](const std::function<void()>& work) { work(); }),
        header_deadline(std::max(options.header_deadline, std::chrono::milliseconds(1))),
        connections_per_peer(std::max<std::size_t>(options.connections_per_peer, 1)) {}

  // No dispatcher was given: handlers run on the receiving threads, and the
  // windows have no owner thread that could be busy.
  const bool inline_dispatch;
  const Dispatcher dispatcher;
  const std::chrono::milliseconds header_deadline;
  const std::size_t connections_per_peer;
  std::mutex mutex;
  std::condition_variable readers_changed;
  int readers = 0;              // guarded by mutex: reading threads running
  int readers_dispatching = 0;  // guarded by mutex: of those, inside the dispatcher
};

struct Window {
  WindowHandle handle = 0;
  std::string class_name;
  MessageHandler handler;
  fs::path endpoint;
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd: tells the accepting thread to stop
  std::thread acceptor;

  // The thread that runs the window's dispatched handler calls (the creator
  // until one runs elsewhere); none when handlers run on receiving threads.
  std::atomic<std::thread::id> owner{};

  std::atomic<bool> closed{false};  // set under mutex
  std::mutex mutex;
  std::condition_variable handler_returned;
  struct Connection {
    int fd = -1;
    pid_t peer = 0;  // the connecting process
  };
  std::vector<Connection> connections;      // guarded by mutex: accepted sockets still read
  std::vector<std::thread::id> in_handler;  // guarded by mutex: threads running the handler
  // Guarded by mutex: the sends whose handler has begun and whose reply is
  // not yet written, each with the thread that runs its handler (none once
  // it has returned).
  // Closing waits for them, so that an answered send is never cut off.
  std::vector<std::pair<const void*, std::thread::id>> replies_owed;
};

// One run of a window's handler, counted so that closing the window can
// wait for it; none begins once the window is closed.
class HandlerCall {
 public:
  // `owed_reply`, for a send: the token under which its reply stays owed
  // until ReplyPaid.
  HandlerCall(Window& window, const void* owed_reply) : window_(window), owed_reply_(owed_reply) {
    std::lock_guard lock(window_.mutex);
    began_ = !window_.closed;
    if (!began_) return;
    window_.in_handler.push_back(std::this_thread::get_id());
    if (owed_reply != nullptr) {
      window_.replies_owed.emplace_back(owed_reply, std::this_thread::get_id());
    }
  }
  ~HandlerCall() {
    if (!began_) return;
    {
      std::lock_guard lock(window_.mutex);
      const auto self = std::find(window_.in_handler.begin(), window_.in_handler.end(),
                                  std::this_thread::get_id());
      window_.in_handler.erase(self);
      // Returned: from now on even this thread's closing waits for the reply.
      for (auto& owed : window_.replies_owed) {
        if (owed.first == owed_reply_) owed.second = std::thread::id();
      }
    }
    window_.handler_returned.notify_all();
  }
  HandlerCall(const HandlerCall&) = delete;
  HandlerCall& operator=(const HandlerCall&) = delete;

  bool began() const { return began_; }

 private:
  Window& window_;
  const void* const owed_reply_;
  bool began_ = false;
};

// The reply of a send is written (or will never be): closing may go on.
void ReplyPaid(Window& window, const void* owed_reply) {
  {
    std::lock_guard lock(window.mutex);
    std::erase_if(window.replies_owed, [owed_reply](const auto& owed) { return owed.first == owed_reply; });
  }
  window.handler_returned.notify_all();
}

// Waits for the handler runs of other threads and for the replies of the
// sends they answered; those of this thread are the caller itself (a
// handler closing its own window or bus).
void WaitForHandlers(Window& window) {
  const auto mine = [](std::thread::id id) { return id == std::this_thread::get_id(); };
  std::unique_lock lock(window.mutex);
  window.handler_returned.wait(lock, [&] {
    return std::all_of(window.in_handler.begin(), window.in_handler.end(), mine) &&
           std::all_of(window.replies_owed.begin(), window.replies_owed.end(),
                       [&](const auto& owed) { return mine(owed.second); });
  });
}

void ForgetConnection(BusCore& core, Window& window, int fd) {
  {
    std::lock_guard lock(window.mutex);
    std::erase_if(window.connections,
                  [fd](const Window::Connection& connection) { return connection.fd == fd; });
  }
  ::close(fd);
  std::lock_guard lock(core.mutex);
  --core.readers;
  core.readers_changed.notify_all();
}

// Reads the frames of one accepted connection in order, on a thread of its
// own, and has the window's owner handle each through the dispatcher. The
// data buffer lives as long as the connection and grows to the largest
// frame seen; so does the mapping of a region the sender attached.
class Reader {
 public:
  Reader(std::shared_ptr<BusCore> core, std::shared_ptr<Window> window, int fd)
      : core_(std::move(core)),
        window_(std::move(window)),
        fd_(fd),
        first_header_by_(Clock::now() + core_->header_deadline) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Run() {
    receiving_thread_ = std::this_thread::get_id();
    for (;;) {
      if (!ReadFrame()) break;
      bool go_on = Dispatch();
      // A waiting owner that ran the handler has written the reply.
      if (go_on && header_.kind == FrameKind::kSend && !replied_) go_on = Reply();
      ReplyPaid(*window_, this);
      if (!go_on) break;
    }
    for (const PeerRegion& region : {region_, frame_region_}) {
      if (region.bytes != nullptr) ::munmap(const_cast<std::uint8_t*>(region.bytes), region.size);
    }
    ForgetConnection(*core_, *window_, fd_);
  }

 private:
  bool ReadFrame() {
    HeaderBytes bytes{};
    int passed = -1;
    // The first header within the deadline from the connection's start;
    // later ones may be as far apart as they like, but once begun each
    // must be whole within the deadline.
    const std::optional<Clock::time_point> complete_by =
        first_frame_ ? std::optional(first_header_by_) : std::nullopt;
    first_frame_ = false;
    const bool read = ReadHeaderExactly(fd_, bytes, &passed, complete_by, core_->header_deadline);
    const std::optional<FrameHeader> header = DecodeHeader(bytes);
    if (!read || !header || header->kind == FrameKind::kReply) {
      if (passed >= 0) ::close(passed);
      return false;
    }
    header_ = *header;
    if (passed >= 0) {
      // Each region comes once, with the first frame that uses it; any
      // other descriptor means nothing here.
      PeerRegion* const slot = header_.shared_data    ? &region_
                               : header_.shared_frame ? &frame_region_
                                                      : nullptr;
      if (slot == nullptr || slot->bytes != nullptr) {
        ::close(passed);
      } else if (const std::optional<PeerRegion> region = MapPeerRegion(passed)) {
        *slot = *region;
      } else {
        return false;
      }
    }
    if (header_.shared_frame) {
      std::array<std::uint8_t, kFrameOffsetBytes> at{};
      if (!ReadExactly(fd_, at.data(), at.size())) return false;
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < at.size(); ++i) offset |= std::uint64_t{at[i]} << (8 * i);
      if (frame_region_.bytes == nullptr || offset + header_.cb_data > frame_region_.size) {
        return false;
      }
      data_view_ = std::span(frame_region_.bytes + offset, header_.cb_data);
      return true;
    }
    if (header_.shared_data) {
      if (region_.bytes == nullptr || header_.cb_data > region_.size) return false;
      data_view_ = std::span(region_.bytes, header_.cb_data);
      return true;
    }
    if (header_.cb_data > capacity_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(header_.cb_data);
      capacity_ = header_.cb_data;
    }
    data_view_ = std::span<const std::uint8_t>(data_.get(), header_.cb_data);
    return ReadExactly(fd_, data_.get(), header_.cb_data);
  }

  // False when the window is closed or the handler call failed; the
  // connection then ends, and a synchronous sender gets no result. A send
  // is also offered to the window's owner thread, which runs it (and
  // writes its reply) should it be waiting in a send of its own meanwhile.
  bool Dispatch() {
    {
      std::lock_guard lock(core_->mutex);
      if (window_->closed) return false;
      ++core_->readers_dispatching;
    }
    handled_ = false;
    replied_ = false;
    reply_written_ = false;
    ServingBoard::Call offer;
    offer.owner = window_->owner.load();
    offer.run = &serve_;
    const bool offered = header_.kind == FrameKind::kSend && offer.owner != std::thread::id();
    offer_ = offered ? &offer : nullptr;
    if (offered) ServingBoard::Instance().Offer(offer);
    bool returned = true;
    try {
      core_->dispatcher(call_);
    } catch (...) {
      returned = false;
    }
    // Once withdrawn, no other thread touches this reader's frame.
    const bool by_waiter = offered && ServingBoard::Instance().Withdraw(offer);
    offer_ = nullptr;
    std::lock_guard lock(core_->mutex);
    --core_->readers_dispatching;
    if (by_waiter) {
      replied_ = true;
      return handled_ && reply_written_;
    }
    return returned && handled_;
  }

  // Through the dispatcher, on the owner's thread.
  void DispatchedCall() {
    if (std::this_thread::get_id() == receiving_thread_) {
      // A dispatcher that runs calls where they arrive: no thread to serve.
      window_->owner.store(std::thread::id());
    } else if (!core_->inline_dispatch) {
      // The thread that runs the window's calls is the one to serve them.
      window_->owner.store(std::this_thread::get_id());
      t_owns_windows = true;
    }
    if (offer_ != nullptr && !ServingBoard::Instance().ClaimForDispatch(*offer_)) return;
    HandleFrame();
  }

  // On the owner thread while it waits in a send of its own.
  void ServedCall() {
    try {
      HandleFrame();
    } catch (...) {
      handled_ = false;
    }
    reply_written_ = handled_ && Reply();
    ReplyPaid(*window_, this);
  }

  void HandleFrame() {
    const HandlerCall call(*window_, header_.kind == FrameKind::kSend ? this : nullptr);
    if (!call.began()) return;
    WindowMessage message;
    message.message = header_.message;
    message.wparam = header_.wparam;
    message.lparam = header_.lparam;
    message.dw_data = header_.dw_data;
    message.data = data_view_;
    result_ = window_->handler(message);
    handled_ = true;
  }

  bool Reply() {
    FrameHeader reply = header_;
    reply.kind = FrameKind::kReply;
    reply.shared_data = false;
    reply.shared_frame = false;
    reply.from = window_->handle;
    reply.dw_data = static_cast<std::uint32_t>(result_);
    reply.cb_data = 0;
    const HeaderBytes bytes = EncodeHeader(reply);
    return WriteAll(fd_, bytes.data(), bytes.size());
  }

  const std::shared_ptr<BusCore> core_;
  const std::shared_ptr<Window> window_;
  const int fd_;
  FrameHeader header_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  PeerRegion region_;                        // none until the sender attaches one
  PeerRegion frame_region_;                  // the sender's shared frame, once attached
  std::span<const std::uint8_t> data_view_;  // the current frame's data
  std::int32_t result_ = 0;
  bool handled_ = false;
  bool replied_ = false;        // the current send's reply was written by a waiting owner
  bool reply_written_ = false;  // by that owner, successfully
  bool first_frame_ = true;
  std::thread::id receiving_thread_;
  const Clock::time_point first_header_by_;
  ServingBoard::Call* offer_ = nullptr;  // the current send's offer, while dispatched
  // Made once and handed to the dispatcher (or a waiting owner) for every frame.
  const std::function<void()> call_ = [this] { DispatchedCall(); };
  const std::function<void()> serve_ = [this] { ServedCall(); };
};

// Takes a connection unless the window is closing, its table is full, or
// the peer process already holds its share of it.
void StartReader(const std::shared_ptr<BusCore>& core, const std::shared_ptr<Window>& window,
                 int fd, pid_t peer) {
  {
    std::lock_guard lock(window->mutex);
    const auto held = static_cast<std::size_t>(
        std::count_if(window->connections.begin(), window->connections.end(),
                      [peer](const Window::Connection& c) { return c.peer == peer; }));
    if (window->closed || window->connections.size() >= kMaxConnectionsPerWindow ||
        held >= core->connections_per_peer) {
      ::close(fd);
      return;
    }
    window->connections.push_back({fd, peer});
  }
  {
    std::lock_guard lock(core->mutex);
    ++core->readers;
  }
  try {
    auto reader = std::make_unique<Reader>(core, window, fd);
    std::thread([reader = std::move(reader)] { reader->Run(); }).detach();
  } catch (const std::exception&) {
    ForgetConnection(*core, *window, fd);
  }
}

// The window's accepting thread: takes connections from processes of this
// user until the window closes.
void AcceptLoop(const std::shared_ptr<BusCore>& core, const std::shared_ptr<Window>& window) {
  for (;;) {
    std::array<pollfd, 2> watched{{{window->listen_fd, POLLIN, 0}, {window->wake_fd, POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const int fd = ::accept4(window->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(&watched[1], 1, kAcceptBackoffMs);
      }
      continue;
    }
    const std::optional<pid_t> peer = PeerOfThisUser(fd);
    if (!peer) {
      ::close(fd);
      continue;
    }
    StartReader(core, window, fd, *peer);
  }
}

// Stops accepting, removes the endpoint and the class registration that
// still names this window, and shuts every connection down: a sender
// waiting for a reply sees the end of the stream at once. Returns when no
// other thread runs the handler any more, and every send it answered has
// its reply.
void CloseWindow(const fs::path& runtime, Window& window) {
  {
    std::lock_guard lock(window.mutex);
    window.closed = true;
  }
  if (window.acceptor.joinable()) {
    const std::uint64_t one = 1;
    if (::write(window.wake_fd, &one, sizeof one) == sizeof one)
      window.acceptor.join();
    else
      window.acceptor.detach();  // cannot happen with an eventfd; never block here
  }
  ::unlink(window.endpoint.c_str());
  if (window.listen_fd >= 0) ::close(window.listen_fd);
  if (window.wake_fd >= 0) ::close(window.wake_fd);
  if (!window.class_name.empty()) {
    const fs::path class_file = ClassPath(runtime, window.class_name);
    if (ReadClassFile(class_file) == window.handle) ::unlink(class_file.c_str());
  }
  // Reading stops at once; a send whose handler already runs still gets its
  // reply, and then every connection ends.
  {
    std::lock_guard lock(window.mutex);
    for (const Window::Connection& connection : window.connections) {
      ::shutdown(connection.fd, SHUT_RD);
    }
  }
  WaitForHandlers(window);
  std::lock_guard lock(window.mutex);
  for (const Window::Connection& connection : window.connections) {
    ::shutdown(connection.fd, SHUT_RDWR);
  }
}

// ---------------------------------------------------------------------------
// Sending.

// The open connection to one target window, shared by every thread that
// sends to it: one frame and its reply at a time. Taken with a deadline, so
// that a sender queued behind a send to a hung window gives up in time.
// Large data of a send goes through the connection's shared region, which
// lives and dies with the connection: after a time-out the receiver may
// still be reading the old one, so a new connection gets a new region.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { Close(); }

  bool Take(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    taker_ = std::this_thread::get_id();
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
      taker_ = {};
    }
    released_.notify_one();
  }
  // This thread holds the link already: it is running a send that arrived
  // while it waited for a reply on it, and that send sends to the same window.
  bool TakenByThisThread() const {
    std::lock_guard lock(mutex_);
    return taken_ && taker_ == std::this_thread::get_id();
  }

  // Only while taken.
  int fd() const { return fd_; }
  void SetFd(int fd) { fd_ = fd; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    awaiting_late_reply_ = false;
    if (region_.bytes != nullptr) ::munmap(region_.bytes, kRegionBytes);
    if (region_.fd >= 0) ::close(region_.fd);
    region_ = Region{};
    frame_generation_ = 0;
  }

  // The connection's region, made on first use; nullptr when the system
  // cannot make one (the data then goes through the socket).
  std::uint8_t* SharedRegion() {
    if (region_.bytes == nullptr) {
      if (const std::optional<Region> made = CreateRegion()) region_ = *made;
    }
    return region_.bytes;
  }
  // The region's descriptor while the receiver has not been given it, else -1.
  int RegionFdToPass() const { return region_.fd; }
  // The receiver holds the region now; our copy of the descriptor is done.
  void RegionPassed() {
    if (region_.fd >= 0) ::close(region_.fd);
    region_.fd = -1;
  }

  // Which of the bus's shared frame regions the receiver holds (0: none).
  // A connection carries one for good: a newer one needs a new connection.
  std::uint64_t FrameGeneration() const { return frame_generation_; }
  void FramePassed(std::uint64_t generation) { frame_generation_ = generation; }

  // A send on the connection timed out: the window is slow. The connection
  // stays open, unused, until its late reply comes (the window answers
  // again) or the receiver closes it; the region stays too, since the
  // receiver may still read it.
  void AwaitLateReply() { awaiting_late_reply_ = true; }
  // Whether the window is still slow, having looked for the late reply: a
  // reply read leaves the connection ready for the next frame, a closed
  // connection is closed here (the next frame goes on a new one).
  bool StillSlow() {
    if (!awaiting_late_reply_) return false;
    switch (TakeLateReply(fd_).how) {
      case ReplyRead::How::kTimedOut:
        return true;
      case ReplyRead::How::kReply:
        awaiting_late_reply_ = false;
        return false;
      case ReplyRead::How::kClosed:
        Close();
        return false;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool taken_ = false;                  // guarded by mutex_
  std::thread::id taker_;               // guarded by mutex_
  bool awaiting_late_reply_ = false;    // belongs to the taker
  int fd_ = -1;                         // belongs to the taker
  Region region_;                       // belongs to the taker
  std::uint64_t frame_generation_ = 0;  // belongs to the taker
};

// Holds a link from Take to the end of the scope.
class LinkHold {
 public:
  LinkHold(Link& link, Clock::time_point deadline) : link_(link), held_(link.Take(deadline)) {}
  ~LinkHold() {
    if (held_) link_.Give();
  }
  LinkHold(const LinkHold&) = delete;
  LinkHold& operator=(const LinkHold&) = delete;
  bool held() const { return held_; }

 private:
  Link& link_;
  const bool held_;
};

// A random candidate handle; 0 (no handle) on the rare failure.
WindowHandle RandomHandle() {
  WindowHandle handle = 0;
  if (::getrandom(&handle, sizeof handle, 0) != static_cast<ssize_t>(sizeof handle)) return 0;
  return handle;
}

// The bus's shared frame: one region that every connection may be given, so
// that one block reaches many windows from one copy. It is leased to one
// writer at a time and written only by that writer. A send of its data that
// gets no reply retires it when the lease ends (that receiver may still be
// reading it); the next lease makes a new region under a new generation.
class SharedFrameRegion {
 public:
  SharedFrameRegion() = default;
  SharedFrameRegion(const SharedFrameRegion&) = delete;
  SharedFrameRegion& operator=(const SharedFrameRegion&) = delete;
  ~SharedFrameRegion() { Retire(); }

  // The bytes of a new lease: the region, or (when the system cannot make
  // one) a plain buffer whose data then travels as any other data does.
  std::span<std::uint8_t> Acquire() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !leased_; });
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

  void Release() {
    {
      std::lock_guard lock(mutex_);
      if (retiring_) Retire();
      leased_ = false;
    }
    released_.notify_one();
  }

  struct Place {
    int fd = -1;
    std::uint64_t generation = 0;
    std::uint32_t offset = 0;
  };
  // Where data lies in the leased region; nothing for data elsewhere.
  std::optional<Place> Find(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (!leased_ || region_.bytes == nullptr || data.empty()) return std::nullopt;
    const auto start = reinterpret_cast<std::uintptr_t>(region_.bytes);
    const auto at = reinterpret_cast<std::uintptr_t>(data.data());
    if (at < start || at - start > kRegionBytes || data.size() > kRegionBytes - (at - start)) {
      return std::nullopt;
    }
    return Place{region_.fd, generation_, static_cast<std::uint32_t>(at - start)};
  }

  // A receiver may still read the region after the lease: it is not to be
  // written again.
  void RetireAfterLease() {
    std::lock_guard lock(mutex_);
    retiring_ = true;
  }

 private:
  // Unmaps our view and drops our descriptor; receivers keep theirs.
  void Retire() {
    if (region_.bytes != nullptr) ::munmap(region_.bytes, kRegionBytes);
    if (region_.fd >= 0) ::close(region_.fd);
    region_ = Region{};
    retiring_ = false;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool leased_ = false;           // guarded by mutex_
  bool retiring_ = false;         // guarded by mutex_
  Region region_;                 // guarded by mutex_; its fd stays open for every new connection
  std::uint64_t generation_ = 0;  // guarded by mutex_: counts the regions made
  std::unique_ptr<std::uint8_t[]> fallback_;  // written only by the lease holder
};

}  // namespace

struct WindowBus::Impl {
  Impl(fs::path runtime_dir, Dispatcher dispatcher, const WindowBusOptions& options)
      : runtime(fs::absolute(std::move(runtime_dir))),
        core(std::make_shared<BusCore>(std::move(dispatcher), options)),
        send_timeout_ms(std::max<std::int64_t>(options.send_timeout.count(), 1)) {
    ProgramFolders folders;
    folders.runtime = runtime;
    EnsureRuntimeFolder(folders);
  }

  std::chrono::milliseconds SendTimeout() const {
    return std::chrono::milliseconds(send_timeout_ms.load());
  }

  std::shared_ptr<Window> LocalWindow(WindowHandle handle) const {
    std::lock_guard lock(mutex);
    const auto found = windows.find(handle);
    return found == windows.end() ? nullptr : found->second;
  }

  // Binds a listening endpoint under a fresh random handle. A name that a
  // live window holds is passed over; a stale one (its owner died without
  // removing it) is removed on the way.
  void OpenEndpoint(Window& window) {
    for (int attempt = 0; attempt < kHandleAttempts; ++attempt) {
      const WindowHandle handle = RandomHandle();
      if (handle == 0) continue;
      const fs::path path = EndpointPath(runtime, handle);
      const std::optional<sockaddr_un> address = EndpointAddress(path);
      if (!address) FailOn(path, ENAMETOOLONG, "socket path too long:");
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) FailOn(path, errno, "cannot make a socket for");
      if (::bind(fd, AsSockaddr(*address), sizeof *address) == 0) {
        if (::listen(fd, kListenBacklog) != 0) {
          const int error = errno;
          ::unlink(path.c_str());
          ::close(fd);
          FailOn(path, error, "cannot listen on");
        }
        window.handle = handle;
        window.endpoint = path;
        window.listen_fd = fd;
        return;
      }
      const int error = errno;
      ::close(fd);
      if (error != EADDRINUSE) FailOn(path, error, "cannot bind");
      if (ProbeEndpoint(path, SendTimeout()) == ECONNREFUSED) ::unlink(path.c_str());
    }
    throw std::runtime_error("window bus: no free window handle in " + runtime.string());
  }

  std::shared_ptr<Link> LinkTo(WindowHandle to) {
    std::lock_guard lock(mutex);
    std::shared_ptr<Link>& link = links[to];
    if (!link) link = std::make_shared<Link>();
    return link;
  }

  void ForgetLink(WindowHandle to, const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex);
    const auto found = links.find(to);
    if (found != links.end() && found->second == link) links.erase(found);
  }

  // A send to a window of this bus runs its handler through the dispatcher
  // on the calling thread's behalf: from the owner's thread that is a direct
  // call, where a round trip through the socket would wait for itself.
  SendOutcome SendLocal(Window& window, const WindowMessage& message) {
    struct LocalCall {
      Window* window;
      const WindowMessage* message;
      std::int32_t result = 0;
      bool handled = false;
    } call{&window, &message};
    // One pointer captured: kept inside the function object, no allocation.
    const std::function<void()> work = [&call] {
      const HandlerCall running(*call.window, nullptr);  // the result goes back directly
      if (!running.began()) return;
      call.result = call.window->handler(*call.message);
      call.handled = true;
    };
    try {
      core->dispatcher(work);
    } catch (...) {
      return {SendStatus::kGone, 0};
    }
    if (!call.handled) return {SendStatus::kGone, 0};
    return {SendStatus::kAnswered, call.result};
  }

  // Writes one frame on the target's connection and, for a send, waits for
  // its reply. A connection found dead before any byte went out is replaced
  // once; a frame that was (partly) written is never sent again. Data of a
  // send that lies in the leased shared frame goes as its offset there;
  // other large data of a send is copied into the connection's region and
  // only the header goes on the socket; a post keeps its data on the
  // socket, since its sender does not wait for the receiver to be done with
  // a region. A send that times out leaves the window marked slow (see
  // Link::AwaitLateReply); messages to a slow window fail at once.
  SendOutcome Deliver(WindowHandle to, FrameKind kind, const WindowMessage& message,
                      WindowHandle from) {
    if (message.data.size() > kMaxDataBytes) return {SendStatus::kRefused, 0};
    if (to == 0) return {SendStatus::kGone, 0};
    const Clock::time_point deadline = Clock::now() + SendTimeout();
    std::shared_ptr<Link> link = LinkTo(to);
    // A send nested in a handler that this thread runs while it waits on
    // the same window: a connection of its own, for this send only.
    const bool nested = link->TakenByThisThread();
    if (nested) link = std::make_shared<Link>();
    const LinkHold hold(*link, deadline);
    if (!hold.held()) return {SendStatus::kTimedOut, 0};
    if (link->StillSlow()) return {SendStatus::kSlow, 0};

    FrameHeader header;
    header.kind = kind;
    header.from = from;
    header.message = message.message;
    header.wparam = message.wparam;
    header.lparam = message.lparam;
    header.dw_data = message.dw_data;
    header.cb_data = static_cast<std::uint32_t>(message.data.size());
    // The header of the way the data goes, encoded only for that way.
    const auto encoded = [&header](bool in_region, bool in_frame) {
      FrameHeader way = header;
      way.shared_data = in_region;
      way.shared_frame = in_frame;
      return EncodeHeader(way);
    };
    const std::optional<SharedFrameRegion::Place> place =
        kind == FrameKind::kSend ? shared_frame.Find(message.data) : std::nullopt;
    const bool wants_region =
        !place && kind == FrameKind::kSend && message.data.size() >= kSharedDataMinBytes;
    std::array<std::uint8_t, kFrameOffsetBytes> offset{};
    if (place) {
      for (std::size_t i = 0; i < offset.size(); ++i) {
        offset[i] = static_cast<std::uint8_t>(place->offset >> (8 * i));
      }
      // This connection's receiver holds an older, retired shared frame.
      const std::uint64_t held = link->FrameGeneration();
      if (link->fd() >= 0 && held != 0 && held != place->generation) link->Close();
    }

    bool written = false;
    for (int attempt = 0; attempt < 2 && !written; ++attempt) {
      const bool reused = link->fd() >= 0;
      if (!reused) {
        link->SetFd(ConnectEndpoint(EndpointPath(runtime, to), deadline));
        if (link->fd() < 0) {
          if (!nested) ForgetLink(to, link);
          return {SendStatus::kGone, 0};
        }
      }
      std::uint8_t* const region = wants_region ? link->SharedRegion() : nullptr;
      WriteOutcome outcome = WriteOutcome::kFailed;
      if (place) {
        const int attach = link->FrameGeneration() == place->generation ? -1 : place->fd;
        outcome = WriteFrame(link->fd(), encoded(false, true), offset, attach, deadline);
        if (outcome == WriteOutcome::kWritten) link->FramePassed(place->generation);
      } else if (region != nullptr) {
        std::memcpy(region, message.data.data(), message.data.size());
        const int attach = link->RegionFdToPass();
        outcome = WriteFrame(link->fd(), encoded(true, false), {}, attach, deadline);
        if (outcome == WriteOutcome::kWritten && attach >= 0) link->RegionPassed();
      } else {
        outcome = WriteFrame(link->fd(), encoded(false, false), message.data, -1, deadline);
      }
      written = outcome == WriteOutcome::kWritten;
      if (written) break;
      link->Close();
      if (outcome == WriteOutcome::kFailed) {
        // Part of the frame may have gone out: its receiver may read.
        if (place) shared_frame.RetireAfterLease();
        return {Clock::now() >= deadline ? SendStatus::kTimedOut : SendStatus::kGone, 0};
      }
      if (!reused) return {SendStatus::kGone, 0};
    }
    if (!written) return {SendStatus::kGone, 0};
    if (kind == FrameKind::kPost) return {SendStatus::kAnswered, 0};
    const ReplyRead reply = ReadReply(link->fd(), deadline);
    if (reply.how == ReplyRead::How::kReply) return {SendStatus::kAnswered, reply.result};
    // The receiver may still be reading the shared frame.
    if (place) shared_frame.RetireAfterLease();
    if (reply.how == ReplyRead::How::kTimedOut && !nested) {
      link->AwaitLateReply();
      return {SendStatus::kTimedOut, 0};
    }
    link->Close();
    return {reply.how == ReplyRead::How::kTimedOut ? SendStatus::kTimedOut : SendStatus::kGone, 0};
  }

  // Ends every window and waits for the receiving threads: all of those
  // outside the dispatcher, and for a short grace those inside it.
  void CloseAll() {
    std::unordered_map<WindowHandle, std::shared_ptr<Window>> closing;
    {
      std::lock_guard lock(mutex);
      closing.swap(windows);
      links.clear();
    }
    for (auto& [handle, window] : closing) CloseWindow(runtime, *window);
    std::unique_lock lock(core->mutex);
    core->readers_changed.wait_for(lock, kReaderStopLimit,
                                   [&] { return core->readers == core->readers_dispatching; });
    core->readers_changed.wait_for(lock, kDispatchGrace, [&] { return core->readers == 0; });
  }

  const fs::path runtime;
  const std::shared_ptr<BusCore> core;
  std::atomic<std::int64_t> send_timeout_ms;
  SharedFrameRegion shared_frame;

  mutable std::mutex mutex;
  std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows;  // guarded by mutex
  std::unordered_map<WindowHandle, std::shared_ptr<Link>> links;      // guarded by mutex
};

WindowBus::WindowBus(std::filesystem::path runtime_dir, Dispatcher dispatcher,
                     WindowBusOptions options)
    : impl_(std::make_unique<Impl>(std::move(runtime_dir), std::move(dispatcher), options)) {}

WindowBus::~WindowBus() {
  impl_->CloseAll();
}

WindowHandle WindowBus::CreateWindow(std::string_view class_name, MessageHandler handler) {
  if (!class_name.empty() && !IsClassNameValid(class_name)) {
    throw std::invalid_argument("window bus: class name must be 1-200 of A-Z a-z 0-9 _ . -: " +
                                std::string(class_name));
  }
  if (!handler) throw std::invalid_argument("window bus: a window needs a handler");

  auto window = std::make_shared<Window>();
  window->class_name = class_name;
  window->handler = std::move(handler);
  if (!impl_->core->inline_dispatch) {
    window->owner = std::this_thread::get_id();
    t_owns_windows = true;
  }
  impl_->OpenEndpoint(*window);
  try {
    window->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (window->wake_fd < 0) FailOn(window->endpoint, errno, "no eventfd for");
    window->acceptor = std::thread([core = impl_->core, window] { AcceptLoop(core, window); });
    if (!class_name.empty()) WriteClassFile(impl_->runtime, class_name, window->handle);
  } catch (...) {
    CloseWindow(impl_->runtime, *window);
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->windows.emplace(window->handle, window);
  return window->handle;
}

void WindowBus::DestroyWindow(WindowHandle window) {
  std::shared_ptr<Window> closing;
  {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->windows.find(window);
    if (found == impl_->windows.end()) return;
    closing = std::move(found->second);
    impl_->windows.erase(found);
  }
  CloseWindow(impl_->runtime, *closing);
}

WindowHandle WindowBus::FindWindow(std::string_view class_name) const {
  if (!IsClassNameValid(class_name)) return 0;
  const std::optional<WindowHandle> handle = ReadClassFile(ClassPath(impl_->runtime, class_name));
  return handle && IsWindow(*handle) ? *handle : 0;
}

bool WindowBus::IsWindow(WindowHandle window) const {
  if (window == 0) return false;
  if (const std::shared_ptr<Window> local = impl_->LocalWindow(window)) return !local->closed;
  return ProbeEndpoint(EndpointPath(impl_->runtime, window), impl_->SendTimeout()) == 0;
}

SendOutcome WindowBus::Send(WindowHandle to, const WindowMessage& message, WindowHandle from) {
  if (message.data.size() > kMaxDataBytes) return {SendStatus::kRefused, 0};
  if (const std::shared_ptr<Window> local = impl_->LocalWindow(to)) {
    return impl_->SendLocal(*local, message);
  }
  return impl_->Deliver(to, FrameKind::kSend, message, from);
}

std::optional<std::int32_t> WindowBus::SendMessage(WindowHandle to, const WindowMessage& message,
                                                   WindowHandle from) {
  const SendOutcome outcome = Send(to, message, from);
  if (!outcome) return std::nullopt;
  return outcome.result;
}

bool WindowBus::PostMessage(WindowHandle to, const WindowMessage& message, WindowHandle from) {
  return static_cast<bool>(impl_->Deliver(to, FrameKind::kPost, message, from));
}

WindowBus::SharedFrame::~SharedFrame() {
  bus_.impl_->shared_frame.Release();
}

WindowBus::SharedFrame WindowBus::AcquireSharedFrame() {
  return SharedFrame(*this, impl_->shared_frame.Acquire());
}

void WindowBus::SetSendTimeout(std::chrono::milliseconds limit) {
  impl_->send_timeout_ms = std::max<std::int64_t>(limit.count(), 1);
}

}  // namespace tovik::platform
