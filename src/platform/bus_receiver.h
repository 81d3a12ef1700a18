// The receiving side of the window-message bus: a window's listening
// endpoint, its accepting thread, and one reading thread per connection,
// which decodes the frames and has the window's owner run the handler
// through the dispatcher. Rules: README.md in this folder.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/window_bus.h"

namespace tovik::platform::bus {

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
  Mutex mutex;
  std::condition_variable readers_changed;
  int readers GUARDED_BY(mutex) = 0;              // reading threads running
  int readers_dispatching GUARDED_BY(mutex) = 0;  // of those, inside the dispatcher
};

struct Window {
  WindowHandle handle = 0;
  std::string class_name;
  MessageHandler handler;
  std::filesystem::path endpoint;
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd: tells the accepting thread to stop
  std::thread acceptor;

  // The thread that runs the window's dispatched handler calls (the creator
  // until one runs elsewhere); none when handlers run on receiving threads.
  std::atomic<std::thread::id> owner{};

  std::atomic<bool> closed{false};  // set under mutex
  Mutex mutex;
  std::condition_variable handler_returned;
  struct Connection {
    int fd = -1;
    pid_t peer = 0;  // the connecting process
  };
  std::vector<Connection> connections GUARDED_BY(mutex);      // accepted sockets still read
  std::vector<std::thread::id> in_handler GUARDED_BY(mutex);  // threads running the handler
  // The sends whose handler has begun and whose reply is not yet written,
  // each with the thread that runs its handler (none once it has returned).
  // Closing waits for them, so that an answered send is never cut off.
  std::vector<std::pair<const void*, std::thread::id>> replies_owed GUARDED_BY(mutex);
};

// One run of a window's handler, counted so that closing the window can
// wait for it; none begins once the window is closed.
class HandlerCall {
 public:
  // `owed_reply`, for a send: the token under which its reply stays owed
  // until ReplyPaid.
  HandlerCall(Window& window, const void* owed_reply);
  ~HandlerCall();
  HandlerCall(const HandlerCall&) = delete;
  HandlerCall& operator=(const HandlerCall&) = delete;

  bool began() const { return began_; }

 private:
  Window& window_;
  const void* const owed_reply_;
  bool began_ = false;
};

// The window's accepting thread: takes connections from processes of this
// user until the window closes.
void AcceptLoop(const std::shared_ptr<BusCore>& core, const std::shared_ptr<Window>& window);

// Stops accepting, removes the endpoint and the class registration that
// still names this window, and shuts every connection down: a sender
// waiting for a reply sees the end of the stream at once. Returns when no
// other thread runs the handler any more, and every send it answered has
// its reply.
void CloseWindow(const std::filesystem::path& runtime, Window& window);

}  // namespace tovik::platform::bus
