// Serving sends while waiting: a thread of the window-message bus that
// waits for the reply to its own send runs the sends that arrive meanwhile
// for the windows it owns. The receiver offers each send here; the sender's
// wait for a reply (WaitForReply) serves what is offered to its thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/bus_sockets.h"
#include "platform/thread_annotations.h"

namespace tovik::platform::bus {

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

  static ServingBoard& Instance();

  // The receiving side, before the dispatcher: wakes the owner if it waits.
  void Offer(Call& call);

  // The dispatcher's path takes the call; false when a waiting owner has.
  bool ClaimForDispatch(Call& call);

  // Ends the offer; when a waiting owner took the call, returns (true) only
  // once it is done with it.
  bool Withdraw(Call& call);

  // The waiting side: from BeginWait to EndWait this thread is woken (the
  // descriptor returned becomes readable) when a send is offered to it. -1:
  // no descriptor could be made; the thread then serves nothing.
  int BeginWait();
  void EndWait();

  // Runs every call offered to this thread's windows, the oldest first.
  void ServeOwn();

 private:
  struct Waiting {
    int fd = -1;
    int depth = 0;
  };
  // One eventfd per thread, made on its first wait, closed when it ends.
  static int ThisThreadWake();

  Mutex mutex_;
  std::condition_variable done_;
  std::vector<Call*> calls_ GUARDED_BY(mutex_);
  std::unordered_map<std::thread::id, Waiting> waiting_ GUARDED_BY(mutex_);
};

// Whether this thread owns a window (it created one of a bus with a
// dispatcher, or ran a dispatched handler call): only then does it serve
// while it waits.
extern thread_local bool t_owns_windows;

// WaitReady(fd, POLLIN) for a reply; meanwhile a thread that owns windows
// runs the sends offered to them.
bool WaitForReply(int fd, Clock::time_point deadline);

}  // namespace tovik::platform::bus
