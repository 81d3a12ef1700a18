// The bus's public face: WindowBus and its Impl, which wires the pieces
// together. Frames are in bus_frame.h, the runtime folder's names and class
// files in bus_runtime_folder.h, shared memory in bus_regions.h, the
// receiving side in bus_receiver.h, the sending side in bus_sender.h.
#include "platform/window_bus.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/bus_frame.h"
#include "platform/bus_receiver.h"
#include "platform/bus_runtime_folder.h"
#include "platform/bus_sender.h"
#include "platform/bus_serving_board.h"
#include "platform/bus_sockets.h"
#include "platform/folders.h"

namespace tovik::platform {

using bus::AcceptLoop;
using bus::AsSockaddr;
using bus::BusCore;
using bus::ClassPath;
using bus::Clock;
using bus::CloseWindow;
using bus::ConnectEndpoint;
using bus::EncodeFrameOffset;
using bus::EncodeHeader;
using bus::EndpointAddress;
using bus::EndpointPath;
using bus::FailOn;
using bus::FrameHeader;
using bus::FrameKind;
using bus::HandlerCall;
using bus::IsClassNameValid;
using bus::Link;
using bus::LinkHold;
using bus::ProbeEndpoint;
using bus::ReadClassFile;
using bus::ReadReply;
using bus::ReplyRead;
using bus::SharedFrameRegion;
using bus::Window;
using bus::WriteClassFile;
using bus::WriteFrame;
using bus::WriteOutcome;

namespace fs = std::filesystem;

namespace {

constexpr int kListenBacklog = 64;
constexpr int kHandleAttempts = 32;
// How long the bus, when it goes, waits for handler calls that sit in the
// dispatcher (their owner thread may be the one destroying the bus).
constexpr std::chrono::milliseconds kDispatchGrace{100};
// A bound on the wait for the receiving threads that are not in the
// dispatcher; shutting their sockets down ends them at once.
constexpr std::chrono::seconds kReaderStopLimit{5};

// A random candidate handle; 0 (no handle) on the rare failure.
WindowHandle RandomHandle() {
  WindowHandle handle = 0;
  if (::getrandom(&handle, sizeof handle, 0) != static_cast<ssize_t>(sizeof handle)) return 0;
  return handle;
}

}  // namespace

struct WindowBus::Impl {
  Impl(fs::path runtime_dir, Dispatcher dispatcher, const WindowBusOptions& options)
      : runtime(fs::absolute(std::move(runtime_dir))),
        core(std::make_shared<BusCore>(std::move(dispatcher), options)),
        send_timeout_ms(std::max<std::int64_t>(options.send_timeout.count(), 1)),
        wake_batch(options.wake_together) {
    ProgramFolders folders;
    folders.runtime = runtime;
    EnsureRuntimeFolder(folders);
  }

  std::chrono::milliseconds SendTimeout() const {
    return std::chrono::milliseconds(send_timeout_ms.load());
  }

  std::shared_ptr<Window> LocalWindow(WindowHandle handle) const {
    MutexLock lock(mutex);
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
    MutexLock lock(mutex);
    std::shared_ptr<Link>& link = links[to];
    if (!link) link = std::make_shared<Link>();
    return link;
  }

  void ForgetLink(WindowHandle to, const std::shared_ptr<Link>& link) {
    MutexLock lock(mutex);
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
  // A frame on its way to one window: the link stays held until its reply
  // has been read (or the send ended early: outcome is then set).
  struct Delivery {
    std::optional<SendOutcome> outcome;
    std::shared_ptr<Link> link;
    std::unique_ptr<LinkHold> hold;
    bool nested = false;
    bool in_shared_frame = false;
    Clock::time_point deadline;
    // A frame of the shared frame on a connection that holds it already:
    // left for SendEach to write with the others of its batch.
    bool held_back = false;
    std::array<std::uint8_t, bus::kHeaderBytes + bus::kFrameOffsetBytes> held_back_bytes{};
  };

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
    Delivery delivery = StartDelivery(to, kind, message, from, Clock::now() + SendTimeout());
    if (delivery.outcome) return *delivery.outcome;
    return FinishDelivery(delivery);
  }

  // Deliver's first half: everything up to the frame written. With
  // may_hold_back, a frame of the shared frame on a connection that holds
  // it already is not written but held back (see Delivery).
  Delivery StartDelivery(WindowHandle to, FrameKind kind, const WindowMessage& message,
                         WindowHandle from, Clock::time_point deadline,
                         bool may_hold_back = false) {
    Delivery delivery;
    delivery.deadline = deadline;
    const auto ended = [&delivery](SendStatus status) {
      delivery.outcome = SendOutcome{status, 0};
      return std::move(delivery);
    };
    if (message.data.size() > kMaxDataBytes) return ended(SendStatus::kRefused);
    if (to == 0) return ended(SendStatus::kGone);
    std::shared_ptr<Link> link = LinkTo(to);
    // A send nested in a handler that this thread runs while it waits on
    // the same window: a connection of its own, for this send only.
    const bool nested = link->TakenByThisThread();
    if (nested) link = std::make_shared<Link>();
    auto hold = std::make_unique<LinkHold>(*link, deadline);
    if (!hold->held()) return ended(SendStatus::kTimedOut);
    if (link->StillSlow()) return ended(SendStatus::kSlow);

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
        !place && kind == FrameKind::kSend && message.data.size() >= bus::kSharedDataMinBytes;
    const bus::FrameOffsetBytes offset =
        place ? EncodeFrameOffset(place->offset) : bus::FrameOffsetBytes{};
    // Taken out of the optional once (gcc's -O2 flow analysis otherwise
    // doubts that the loop below reads it initialised).
    const SharedFrameRegion::Place frame_place = place.value_or(SharedFrameRegion::Place{});
    if (place) {
      // This connection's receiver holds an older, retired shared frame.
      const std::uint64_t held = link->FrameGeneration();
      if (link->fd() >= 0 && held != 0 && held != frame_place.generation) link->Close();
    }

    bool written = false;
    for (int attempt = 0; attempt < 2 && !written; ++attempt) {
      const bool reused = link->fd() >= 0;
      if (!reused) {
        link->SetFd(ConnectEndpoint(EndpointPath(runtime, to), deadline));
        if (link->fd() < 0) {
          if (!nested) ForgetLink(to, link);
          return ended(SendStatus::kGone);
        }
      }
      std::uint8_t* const region = wants_region ? link->SharedRegion() : nullptr;
      WriteOutcome outcome = WriteOutcome::kFailed;
      if (place) {
        const int attach = link->FrameGeneration() == frame_place.generation ? -1 : frame_place.fd;
        if (may_hold_back && attach < 0) {
          const bus::HeaderBytes header_bytes = encoded(false, true);
          const auto after_header =
              std::copy(header_bytes.begin(), header_bytes.end(), delivery.held_back_bytes.begin());
          std::copy(offset.begin(), offset.end(), after_header);
          delivery.held_back = true;
          written = true;
          break;
        }
        outcome = WriteFrame(link->fd(), encoded(false, true), offset, attach, deadline);
        if (outcome == WriteOutcome::kWritten) link->FramePassed(frame_place.generation);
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
        return ended(Clock::now() >= deadline ? SendStatus::kTimedOut : SendStatus::kGone);
      }
      if (!reused) return ended(SendStatus::kGone);
    }
    if (!written) return ended(SendStatus::kGone);
    if (kind == FrameKind::kPost) return ended(SendStatus::kAnswered);
    delivery.link = std::move(link);
    delivery.hold = std::move(hold);
    delivery.nested = nested;
    delivery.in_shared_frame = place.has_value();
    return delivery;
  }

  // Deliver's second half: the reply to a frame StartDelivery wrote.
  SendOutcome FinishDelivery(Delivery& delivery) {
    Link& link = *delivery.link;
    const ReplyRead reply = ReadReply(link.fd(), delivery.deadline);
    if (reply.how == ReplyRead::How::kReply) return {SendStatus::kAnswered, reply.result};
    // The receiver may still be reading the shared frame.
    if (delivery.in_shared_frame) shared_frame.RetireAfterLease();
    if (reply.how == ReplyRead::How::kTimedOut && !delivery.nested) {
      link.AwaitLateReply();
      return {SendStatus::kTimedOut, 0};
    }
    link.Close();
    return {reply.how == ReplyRead::How::kTimedOut ? SendStatus::kTimedOut : SendStatus::kGone, 0};
  }

  // Send to several windows at once: every frame is written, in the order
  // given, before any reply is awaited, so the receivers work side by side;
  // then the replies are read in the same order. One time-out covers them
  // all (a reply already there when it has passed is still taken). A
  // window named twice gets its second frame after its first reply, and the
  // frames from there on a time-out of their own. Frames of the shared
  // frame to connections that hold it go out in one batch (see WakeBatch).
  std::vector<SendOutcome> SendEach(std::span<const WindowHandle> targets,
                                    const WindowMessage& message, WindowHandle from) {
    std::vector<SendOutcome> outcomes(targets.size());
    std::vector<Delivery> pending(targets.size());
    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + SendTimeout();
    const auto settle = [&](std::size_t i, SendOutcome outcome) {
      outcomes[i] = outcome;
      outcomes[i].answered_after = Clock::now() - start;
    };
    const auto begin = [&](std::size_t i, Clock::time_point limit, bool may_hold_back) {
      pending[i] = StartDelivery(targets[i], FrameKind::kSend, message, from, limit, may_hold_back);
      if (pending[i].outcome) settle(i, *pending[i].outcome);
    };
    const auto write_held_back = [&](std::size_t before) {
      std::vector<bus::ShortWrite> writes;
      std::vector<std::size_t> owners;
      for (std::size_t j = 0; j < before; ++j) {
        if (!pending[j].held_back) continue;
        writes.push_back({pending[j].link->fd(), pending[j].held_back_bytes});
        owners.push_back(j);
      }
      if (writes.empty()) return;
      wake_batch.WriteAll(writes);
      for (std::size_t k = 0; k < writes.size(); ++k) {
        Delivery& delivery = pending[owners[k]];
        delivery.held_back = false;
        const Clock::time_point limit = delivery.deadline;
        const bus::WriteOutcome outcome = bus::CompleteShortWrite(writes[k], limit);
        if (outcome == bus::WriteOutcome::kWritten) continue;
        delivery.link->Close();
        if (outcome == bus::WriteOutcome::kPeerGone) {
          // The window had dropped the connection: once more on a new one,
          // as StartDelivery does with a connection it finds dead.
          delivery = Delivery{};
          begin(owners[k], limit, false);
          continue;
        }
        // Part of the frame may have gone out: its receiver may read.
        shared_frame.RetireAfterLease();
        delivery = Delivery{};
        settle(owners[k], {Clock::now() >= limit ? SendStatus::kTimedOut : SendStatus::kGone, 0});
      }
    };
    const auto finish_pending = [&](std::size_t before) {
      write_held_back(before);
      for (std::size_t j = 0; j < before; ++j) {
        if (pending[j].hold) {
          settle(j, FinishDelivery(pending[j]));
          pending[j] = Delivery{};
        }
      }
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const WindowHandle to = targets[i];
      if (std::find(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i), to) !=
          targets.begin() + static_cast<std::ptrdiff_t>(i)) {
        finish_pending(i);
        deadline = Clock::now() + SendTimeout();  // the rest start afresh
      }
      if (const std::shared_ptr<Window> local = LocalWindow(to)) {
        settle(i, SendLocal(*local, message));
        continue;
      }
      begin(i, deadline, true);
    }
    finish_pending(targets.size());
    return outcomes;
  }

  // Ends every window and waits for the receiving threads: all of those
  // outside the dispatcher, and for a short grace those inside it.
  void CloseAll() {
    std::unordered_map<WindowHandle, std::shared_ptr<Window>> closing;
    {
      MutexLock lock(mutex);
      closing.swap(windows);
      links.clear();
    }
    for (auto& [handle, window] : closing) CloseWindow(runtime, *window);
    MutexLock lock(core->mutex);
    const Clock::time_point stop_limit = Clock::now() + kReaderStopLimit;
    while (core->readers != core->readers_dispatching &&
           lock.WaitUntil(core->readers_changed, stop_limit)) {
    }
    const Clock::time_point grace_end = Clock::now() + kDispatchGrace;
    while (core->readers != 0 && lock.WaitUntil(core->readers_changed, grace_end)) {
    }
  }

  const fs::path runtime;
  const std::shared_ptr<BusCore> core;
  std::atomic<std::int64_t> send_timeout_ms;
  bus::WakeBatch wake_batch;
  SharedFrameRegion shared_frame;

  mutable Mutex mutex;
  std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows GUARDED_BY(mutex);
  std::unordered_map<WindowHandle, std::shared_ptr<Link>> links GUARDED_BY(mutex);
};

WindowBus::WindowBus(std::filesystem::path runtime_dir, Dispatcher dispatcher,
                     WindowBusOptions options)
    : impl_(std::make_unique<Impl>(std::move(runtime_dir), std::move(dispatcher), options)) {}

WindowBus::~WindowBus() { impl_->CloseAll(); }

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
    bus::t_owns_windows = true;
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
  MutexLock lock(impl_->mutex);
  impl_->windows.emplace(window->handle, window);
  return window->handle;
}

void WindowBus::DestroyWindow(WindowHandle window) {
  std::shared_ptr<Window> closing;
  {
    MutexLock lock(impl_->mutex);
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

std::vector<SendOutcome> WindowBus::SendEach(std::span<const WindowHandle> to,
                                             const WindowMessage& message, WindowHandle from) {
  if (message.data.size() > kMaxDataBytes) {
    return std::vector<SendOutcome>(to.size(), SendOutcome{SendStatus::kRefused, 0});
  }
  return impl_->SendEach(to, message, from);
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

WindowBus::SharedFrame::~SharedFrame() { bus_.impl_->shared_frame.Release(); }

WindowBus::SharedFrame WindowBus::AcquireSharedFrame() {
  return SharedFrame(*this, impl_->shared_frame.Acquire());
}

void WindowBus::SetSendTimeout(std::chrono::milliseconds limit) {
  impl_->send_timeout_ms = std::max<std::int64_t>(limit.count(), 1);
}

}  // namespace tovik::platform
