#include "platform/bus_receiver.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>

#include "platform/bus_frame.h"
#include "platform/bus_regions.h"
#include "platform/bus_runtime_folder.h"
#include "platform/bus_serving_board.h"
#include "platform/bus_sockets.h"

namespace tovik::platform::bus {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxConnectionsPerWindow = 64;
// Pause before accepting again when the process is out of descriptors.
constexpr int kAcceptBackoffMs = 50;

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

// Room for the descriptors a peer may pass with one read; more than the one
// the format allows, so that extra ones arrive (and are closed) rather than
// being dropped unseen.
constexpr std::size_t kPassedFdsRoom = 4;
using ControlBytes = std::array<std::uint8_t, CMSG_SPACE(sizeof(int) * kPassedFdsRoom)>;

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

// The reply of a send is written (or will never be): closing may go on.
void ReplyPaid(Window& window, const void* owed_reply) {
  {
    MutexLock lock(window.mutex);
    std::erase_if(window.replies_owed,
                  [owed_reply](const auto& owed) { return owed.first == owed_reply; });
  }
  window.handler_returned.notify_all();
}

// Waits for the handler runs of other threads and for the replies of the
// sends they answered; those of this thread are the caller itself (a
// handler closing its own window or bus).
void WaitForHandlers(Window& window) {
  const auto mine = [](std::thread::id id) { return id == std::this_thread::get_id(); };
  MutexLock lock(window.mutex);
  while (!std::all_of(window.in_handler.begin(), window.in_handler.end(), mine) ||
         !std::all_of(window.replies_owed.begin(), window.replies_owed.end(),
                      [&](const auto& owed) { return mine(owed.second); })) {
    lock.Wait(window.handler_returned);
  }
}

void ForgetConnection(BusCore& core, Window& window, int fd) {
  {
    MutexLock lock(window.mutex);
    std::erase_if(window.connections,
                  [fd](const Window::Connection& connection) { return connection.fd == fd; });
  }
  ::close(fd);
  MutexLock lock(core.mutex);
  --core.readers;
  core.readers_changed.notify_all();
}

// A mapped region's bytes; none while no region is attached (a mapped one
// is never empty).
std::span<const std::uint8_t> MappedBytes(const PeerRegion& region) {
  return {region.bytes, region.size};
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
    const std::optional<FrameHeader> header = DecodeHeader(bytes).header;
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
      FrameOffsetBytes at{};
      if (!ReadExactly(fd_, at.data(), at.size())) return false;
      const DataResult found =
          SharedFrameDataIn(header_, DecodeFrameOffset(at), MappedBytes(frame_region_));
      if (!found.data) return false;
      data_view_ = *found.data;
      return true;
    }
    if (header_.shared_data) {
      const DataResult found = SharedDataIn(header_, MappedBytes(region_));
      if (!found.data) return false;
      data_view_ = *found.data;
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
      MutexLock lock(core_->mutex);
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
    MutexLock lock(core_->mutex);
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
    MutexLock lock(window->mutex);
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
    MutexLock lock(core->mutex);
    ++core->readers;
  }
  try {
    // Not joined: a reader owns what it uses (the bus core and the window
    // are shared with it), and the bus counts the running readers and waits
    // for them when it closes.
    auto reader = std::make_unique<Reader>(core, window, fd);
    std::thread([reader = std::move(reader)] { reader->Run(); }).detach();
  } catch (const std::exception&) {
    ForgetConnection(*core, *window, fd);
  }
}

}  // namespace

HandlerCall::HandlerCall(Window& window, const void* owed_reply)
    : window_(window), owed_reply_(owed_reply) {
  MutexLock lock(window_.mutex);
  began_ = !window_.closed;
  if (!began_) return;
  window_.in_handler.push_back(std::this_thread::get_id());
  if (owed_reply != nullptr) {
    window_.replies_owed.emplace_back(owed_reply, std::this_thread::get_id());
  }
}

HandlerCall::~HandlerCall() {
  if (!began_) return;
  {
    MutexLock lock(window_.mutex);
    const auto self =
        std::find(window_.in_handler.begin(), window_.in_handler.end(), std::this_thread::get_id());
    window_.in_handler.erase(self);
    // Returned: from now on even this thread's closing waits for the reply.
    for (auto& owed : window_.replies_owed) {
      if (owed.first == owed_reply_) owed.second = std::thread::id();
    }
  }
  window_.handler_returned.notify_all();
}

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
      if (window->closed) return;  // the listening socket was shut down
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

void CloseWindow(const fs::path& runtime, Window& window) {
  {
    MutexLock lock(window.mutex);
    window.closed = true;
  }
  if (window.acceptor.joinable()) {
    const std::uint64_t one = 1;
    // Should the wake fail (it cannot with an eventfd), shutting the
    // listening socket down ends the accept wait instead: the thread is
    // joined either way, before the descriptors it watches are closed.
    if (::write(window.wake_fd, &one, sizeof one) != sizeof one)
      ::shutdown(window.listen_fd, SHUT_RDWR);
    window.acceptor.join();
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
    MutexLock lock(window.mutex);
    for (const Window::Connection& connection : window.connections) {
      ::shutdown(connection.fd, SHUT_RD);
    }
  }
  WaitForHandlers(window);
  MutexLock lock(window.mutex);
  for (const Window::Connection& connection : window.connections) {
    ::shutdown(connection.fd, SHUT_RDWR);
  }
}

}  // namespace tovik::platform::bus
