// The sending side of the window-message bus: writing a frame (with a
// region's descriptor riding on it), reading the reply, the connection to
// one target window with its shared region (Link), and the bus's shared
// frame, which many connections may be given. Rules: README.md in this
// folder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/bus_frame.h"
#include "platform/bus_regions.h"
#include "platform/bus_sockets.h"
#include "platform/bus_wake_batch.h"
#include "platform/thread_annotations.h"

namespace tovik::platform::bus {

// Data at least this long goes through the shared region of a connection:
// below it, one more copy through the socket costs less than the region's
// upkeep (and a small frame never makes one).
inline constexpr std::size_t kSharedDataMinBytes = 64 * 1024;

enum class WriteOutcome {
  kWritten,
  kPeerGone,  // the peer had closed before any byte of the frame went out
  kFailed,
};

// Header and data go out in one call where the socket takes them whole; a
// partial write continues once there is room again, until the deadline.
// attach_fd (-1 for none) rides with the first byte that goes out.
WriteOutcome WriteFrame(int fd, const HeaderBytes& header, std::span<const std::uint8_t> data,
                        int attach_fd, Clock::time_point deadline);

// What WriteFrame would have made of a frame that WakeBatch::WriteAll
// began (see bus_wake_batch.h): the rest is written, waiting for room
// until the deadline. kPeerGone only when none of it went out.
WriteOutcome CompleteShortWrite(const ShortWrite& write, Clock::time_point deadline);

struct ReplyRead {
  enum class How { kReply, kTimedOut, kClosed } how = How::kClosed;
  std::int32_t result = 0;
};

// The reply frame that answers the frame just written; kClosed for the end
// of the stream, an error, or anything but a well-formed reply. Meanwhile
// a thread that owns windows runs the sends offered to them.
ReplyRead ReadReply(int fd, Clock::time_point deadline);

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

  bool Take(Clock::time_point deadline);
  void Give();
  // This thread holds the link already: it is running a send that arrived
  // while it waited for a reply on it, and that send sends to the same window.
  bool TakenByThisThread() const;

  // Only while taken.
  int fd() const { return fd_; }
  void SetFd(int fd) { fd_ = fd; }
  void Close();

  // The connection's region, made on first use; nullptr when the system
  // cannot make one (the data then goes through the socket).
  std::uint8_t* SharedRegion();
  // The region's descriptor while the receiver has not been given it, else -1.
  int RegionFdToPass() const { return region_.fd; }
  // The receiver holds the region now; our copy of the descriptor is done.
  void RegionPassed();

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
  bool StillSlow();

 private:
  mutable Mutex mutex_;
  std::condition_variable released_;
  bool taken_ GUARDED_BY(mutex_) = false;
  std::thread::id taker_ GUARDED_BY(mutex_);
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
  std::span<std::uint8_t> Acquire();

  void Release();

  struct Place {
    int fd = -1;
    std::uint64_t generation = 0;
    std::uint32_t offset = 0;
  };
  // Where data lies in the leased region; nothing for data elsewhere.
  std::optional<Place> Find(std::span<const std::uint8_t> data);

  // A receiver may still read the region after the lease: it is not to be
  // written again.
  void RetireAfterLease();

 private:
  // Unmaps our view and drops our descriptor; receivers keep theirs.
  void Retire() REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable released_;
  bool leased_ GUARDED_BY(mutex_) = false;
  bool retiring_ GUARDED_BY(mutex_) = false;
  Region region_ GUARDED_BY(mutex_);                 // its fd stays open for every new connection
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts the regions made
  std::unique_ptr<std::uint8_t[]> fallback_;         // written only by the lease holder
};

}  // namespace tovik::platform::bus
