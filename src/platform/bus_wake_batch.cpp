#include "platform/bus_wake_batch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log.h"

namespace tovik::platform::bus {
namespace {

// A batch is one frame per window of a SendEach: five engine clients at
// most in practice; a longer one goes in rounds of this many.
constexpr unsigned kRingEntries = 16;

constexpr int kWriteFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

ssize_t WriteOnce(const ShortWrite& write) {
  for (;;) {
    const ssize_t sent = ::send(write.fd, write.bytes.data(), write.bytes.size(), kWriteFlags);
    if (sent >= 0) return sent;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

WakeBatch::WakeBatch(bool use_io_uring) : use_io_uring_(use_io_uring) {}

WakeBatch::~WakeBatch() {
  MutexLock lock(mutex_);
  if (ring_) io_uring_queue_exit(ring_.get());
}

bool WakeBatch::UsesIoUring() const {
  MutexLock lock(mutex_);
  return ring_ != nullptr;
}

void WakeBatch::WriteAll(std::span<ShortWrite> writes) {
  MutexLock lock(mutex_);
  if (use_io_uring_ && !tried_) {
    tried_ = true;
    auto ring = std::make_unique<io_uring>();
    const int made = io_uring_queue_init(kRingEntries, ring.get(), 0);
    if (made == 0) {
      ring_ = std::move(ring);
    } else {
      LogNote("window bus", std::string("no io_uring (") + std::strerror(-made) +
                                "): the frames of a block go to its clients one by one");
    }
  }
  std::size_t done = 0;
  while (ring_ && done < writes.size()) done += WriteThroughRing(writes.subspan(done));
  for (ShortWrite& write : writes.subspan(done)) write.result = WriteOnce(write);
}

std::size_t WakeBatch::WriteThroughRing(std::span<ShortWrite> writes) {
  io_uring* const ring = ring_.get();
  unsigned queued = 0;
  for (; queued < writes.size(); ++queued) {
    io_uring_sqe* const entry = io_uring_get_sqe(ring);
    if (entry == nullptr) break;
    ShortWrite& write = writes[queued];
    // Until its completion says otherwise, a taken write may or may not
    // have gone out: never written again, it counts as failed.
    write.result = -EIO;
    // MSG_DONTWAIT: a socket without room completes at once with -EAGAIN
    // rather than leaving the write pending in the kernel.
    io_uring_prep_send(entry, write.fd, write.bytes.data(), write.bytes.size(), kWriteFlags);
    io_uring_sqe_set_data64(entry, queued);
  }
  int submitted = 0;
  do {
    submitted = io_uring_submit_and_wait(ring, queued);
  } while (submitted == -EINTR);
  const unsigned taken = submitted > 0 ? static_cast<unsigned>(submitted) : 0;
  bool healthy = taken == queued;
  for (unsigned reaped = 0; reaped < taken; ++reaped) {
    io_uring_cqe* completion = nullptr;
    int waited = 0;
    do {
      waited = io_uring_wait_cqe(ring, &completion);
    } while (waited == -EINTR);
    if (waited != 0) {
      healthy = false;
      break;
    }
    writes[io_uring_cqe_get_data64(completion)].result = completion->res;
    io_uring_cqe_seen(ring, completion);
  }
  if (!healthy) {
    // Entries the kernel did not take would go out with a later batch,
    // long after their bytes are gone: the ring is given up for good, and
    // the writes it did not take are left to the plain way.
    io_uring_queue_exit(ring);
    ring_.reset();
    LogNote("window bus",
            "io_uring failed a batch: the frames of a block go one by one from now on");
  }
  return taken;
}

}  // namespace tovik::platform::bus
