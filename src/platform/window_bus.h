// The window-message bus: the stand-in for window handles, FindWindow and
// synchronous WM_COPYDATA between this program and the engine libraries.
// Every window is a 32-bit handle with a Unix-domain socket endpoint in the
// private runtime folder (mode 0700); only processes of the same user may
// connect. A window's messages are handled on its owner's thread (the
// dispatcher given to the bus: the program's UI loop, or an SDK thread).
// Large data of a synchronous send travels in a sealed shared-memory region
// of the connection rather than through the socket; users see no difference.
// Data built in the bus's shared frame (AcquireSharedFrame) is sent to any
// number of windows without being copied again.
//
// As with window messages, a thread waiting for the reply to its own
// synchronous send runs the synchronous sends that arrive meanwhile for the
// windows it owns (the thread that runs their dispatched handler calls; at
// first the one that created them), so that two windows that send to each
// other from their handlers do not wait for each other. A window that did
// not answer a send in time is marked slow: later messages to it fail at
// once until its late reply has come. A receiver closes a connection whose
// first frame header does not arrive within a short deadline, and takes at
// most a few connections per peer process, so that idle connections of one
// process cannot shut other senders out.
// Byte format: README.md in this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

using WindowHandle = std::uint32_t;

inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
// The request to a window's program to close (posted, no data).
inline constexpr std::uint32_t WM_CLOSE = 0x0010;

// A message as the receiver sees it. For WM_COPYDATA, dw_data and data
// (cbData bytes) carry the copy-data structure; data is valid only during
// the handler.
struct WindowMessage {
  std::uint32_t message = 0;
  std::uint32_t wparam = 0;
  std::uint32_t lparam = 0;
  std::uint32_t dw_data = 0;
  std::span<const std::uint8_t> data;
};

// Returns the message's result (what a synchronous sender gets back).
// A handler may be entered again on its own thread while it waits in a
// synchronous send (the send runs the messages that arrive for the thread's
// windows meanwhile).
using MessageHandler = std::function<std::int32_t(const WindowMessage&)>;

// Runs a handler call on the window owner's thread and returns when it has
// run (e.g. [&loop](auto f) { loop.Call(f); }). Called on the bus's own
// receiving threads, and by a send to a window of the same bus. An empty
// dispatcher runs handlers on the receiving thread itself. An exception from
// it (or from the handler) ends that message unanswered.
using Dispatcher = std::function<void(const std::function<void()>&)>;

// How a synchronous send ended.
enum class SendStatus {
  kAnswered,  // the window's handler ran; result holds what it returned
  kGone,      // no such window, or it closed the connection without answering
  kTimedOut,  // no answer within the send time-out; the window is now marked slow
  kSlow,      // not sent: the window has not answered an earlier send yet
  kRefused,   // not sent: the data is longer than WindowBus::kMaxDataBytes
};

struct SendOutcome {
  SendStatus status = SendStatus::kGone;
  std::int32_t result = 0;  // kAnswered only
  // SendEach only: from the call until this window's outcome was known (its
  // reply read, or its failure seen).
  std::chrono::steady_clock::duration answered_after{};
  explicit operator bool() const { return status == SendStatus::kAnswered; }
};

// The bus's limits; the defaults are those of the program.
struct WindowBusOptions {
  // A synchronous send's wait for its reply, connection and write included.
  std::chrono::milliseconds send_timeout{5000};
  // A connection whose first frame header is not complete this long after it
  // was accepted, or any later header this long after its first byte, is
  // closed unhandled.
  std::chrono::milliseconds header_deadline{2000};
  // Connections one peer process may hold to one window at once; further
  // ones are closed at once. (A bus opens one per target window, and one
  // more for a send nested in a handler.)
  std::size_t connections_per_peer = 8;
  // SendEach writes its frames of the shared frame to windows that hold it
  // in one system call (io_uring), so that the windows wake together and
  // the last of them does not wait for the others' work; false, or a
  // system without io_uring, writes them one by one.
  bool wake_together = true;
};

class WindowBus {
 public:
  // The largest copy-data payload: a whole frame of the largest block.
  static constexpr std::size_t kMaxDataBytes = 4 + 2'048'000;
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};

  // Uses (and creates, mode 0700) the runtime folder.
  WindowBus(std::filesystem::path runtime_dir, Dispatcher dispatcher,
            WindowBusOptions options = {});
  // Destroys every window of this bus (see DestroyWindow) and closes every
  // connection. Handler calls still held at the dispatcher are not waited
  // for (beyond a short grace), since their owner thread may be the one
  // destroying the bus: such a call, when it comes round, does not reach the
  // handler. Destroy the bus before the dispatcher's target (the loop).
  ~WindowBus();
  WindowBus(const WindowBus&) = delete;
  WindowBus& operator=(const WindowBus&) = delete;

  // Opens a window and starts accepting messages for it; with a dispatcher,
  // the calling thread owns it until a dispatched call runs on another
  // thread (then that thread does). A non-empty class
  // name (1-200 of A-Z a-z 0-9 _ . -, else std::invalid_argument) is
  // registered for FindWindow; the newest window of a class is the one found.
  // Raises std::system_error when the endpoint cannot be made.
  WindowHandle CreateWindow(std::string_view class_name, MessageHandler handler);
  // Senders fail at once from here on; a message being handled meanwhile
  // gets no reply, and one not yet begun never reaches the handler. Returns
  // once no other thread runs the window's handler (a handler may destroy
  // its own window). Unknown handles are ignored.
  void DestroyWindow(WindowHandle window);

  // The live window registered under the class name, or 0.
  WindowHandle FindWindow(std::string_view class_name) const;
  // Whether a window's endpoint accepts connections.
  bool IsWindow(WindowHandle window) const;

  // Synchronous send from any thread. `from` is the sender's own window (0
  // for none). Connections stay open between sends. A window that gets no
  // answer within the send time-out is marked slow: sends and posts to it
  // return kSlow at once until the late reply has come (each send looks for
  // it first), so a hung window costs one time-out, not one per message.
  // While it waits, the calling thread runs the sends that arrive for the
  // windows it owns. A send to a window of this bus calls the dispatcher
  // directly (inline on the owner's thread), without a time-out.
  SendOutcome Send(WindowHandle to, const WindowMessage& message, WindowHandle from = 0);
  // Send to each window of `to`, as Send does to each in turn, but the
  // windows work on the message at the same time: every frame is written
  // (in the order given) before the first reply is awaited. Returns one
  // outcome per window, in the same order, once every window has answered
  // or the one send time-out has passed.
  std::vector<SendOutcome> SendEach(std::span<const WindowHandle> to, const WindowMessage& message,
                                    WindowHandle from = 0);
  // Send's result when answered, else nothing.
  std::optional<std::int32_t> SendMessage(WindowHandle to, const WindowMessage& message,
                                          WindowHandle from = 0);
  // Queues the message at the receiver and returns without waiting for it
  // to be handled; false when it could not be delivered (or the window is
  // marked slow).
  bool PostMessage(WindowHandle to, const WindowMessage& message, WindowHandle from = 0);

  void SetSendTimeout(std::chrono::milliseconds limit);

  // A lease on the bus's shared frame region: build a large message's data
  // in it, then send it (to one or many windows) without another copy. One
  // lease at a time per bus (others wait); the data stays valid until the
  // lease ends, which must be before the bus goes. Senders of the lease's
  // data must be synchronous sends (a post copies it onto the socket).
  class SharedFrame {
   public:
    SharedFrame(const SharedFrame&) = delete;
    SharedFrame& operator=(const SharedFrame&) = delete;
    ~SharedFrame();  // releases the lease

    // kMaxDataBytes bytes; a send whose data lies in them carries only
    // where they are.
    std::span<std::uint8_t> data() const { return data_; }

   private:
    friend class WindowBus;
    SharedFrame(WindowBus& bus, std::span<std::uint8_t> data) : bus_(bus), data_(data) {}

    WindowBus& bus_;
    const std::span<std::uint8_t> data_;
  };
  // Waits until no other lease is held.
  SharedFrame AcquireSharedFrame();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::platform
