// Short frames to several connections at once, written so that their
// receivers wake together. Written one after another, each frame wakes its
// receiver, and on a busy machine that receiver takes the writer's
// processor before the writer reaches the next connection: the last
// receiver then waits for the work of every one before it. Submitted to
// io_uring as one batch, the frames all go out in one system call. Where
// the system offers no io_uring (too old a kernel, switched off, or
// refused to this process), they are written one by one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "platform/thread_annotations.h"

struct io_uring;

namespace tovik::platform::bus {

struct ShortWrite {
  int fd = -1;
  std::span<const std::uint8_t> bytes;
  // Set by WakeBatch::WriteAll: the bytes that went out, or -errno. No
  // write waits: a socket without room gives -EAGAIN (or a short count).
  ssize_t result = 0;
};

class WakeBatch {
 public:
  // use_io_uring false: always one by one.
  explicit WakeBatch(bool use_io_uring);
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Any thread; callers take turns. Each write is tried once, in order.
  void WriteAll(std::span<ShortWrite> writes);

  // Whether batches go through io_uring (known after the first WriteAll).
  bool UsesIoUring() const;

 private:
  // Through the ring, from `writes[0]` on, as many as it takes at once;
  // returns how many it took (their results are set). A ring that fails
  // is closed, and the rest go the plain way.
  std::size_t WriteThroughRing(std::span<ShortWrite> writes) REQUIRES(mutex_);

  const bool use_io_uring_;
  mutable Mutex mutex_;
  bool tried_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<io_uring> ring_ GUARDED_BY(mutex_);  // null: one by one
};

}  // namespace tovik::platform::bus
