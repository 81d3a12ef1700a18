#include "platform/bus_serving_board.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace tovik::platform::bus {

ServingBoard& ServingBoard::Instance() {
  // Never destroyed: receiving threads may outlive static destruction.
  static ServingBoard* const board = new ServingBoard();
  return *board;
}

void ServingBoard::Offer(Call& call) {
  int wake = -1;
  {
    MutexLock lock(mutex_);
    calls_.push_back(&call);
    const auto waiting = waiting_.find(call.owner);
    if (waiting != waiting_.end()) wake = waiting->second.fd;
  }
  if (wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake, &one, sizeof one);
  }
}

bool ServingBoard::ClaimForDispatch(Call& call) {
  MutexLock lock(mutex_);
  if (call.claimed) return false;
  call.claimed = true;
  return true;
}

bool ServingBoard::Withdraw(Call& call) {
  MutexLock lock(mutex_);
  std::erase(calls_, &call);
  while (call.by_waiter && !call.done) lock.Wait(done_);
  return call.by_waiter;
}

int ServingBoard::BeginWait() {
  const int fd = ThisThreadWake();
  if (fd < 0) return -1;
  MutexLock lock(mutex_);
  Waiting& waiting = waiting_[std::this_thread::get_id()];
  waiting.fd = fd;
  ++waiting.depth;  // a served handler may send and wait in turn
  return fd;
}

void ServingBoard::EndWait() {
  MutexLock lock(mutex_);
  const auto waiting = waiting_.find(std::this_thread::get_id());
  if (waiting != waiting_.end() && --waiting->second.depth == 0) waiting_.erase(waiting);
}

void ServingBoard::ServeOwn() {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    Call* taken = nullptr;
    {
      MutexLock lock(mutex_);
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
      MutexLock lock(mutex_);
      taken->done = true;
    }
    done_.notify_all();
  }
}

int ServingBoard::ThisThreadWake() {
  struct Wake {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const Wake wake;
  return wake.fd;
}

thread_local bool t_owns_windows = false;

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

}  // namespace tovik::platform::bus
