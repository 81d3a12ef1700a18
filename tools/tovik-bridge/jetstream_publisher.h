// Publishes records to a JetStream stream from a thread of its own, in the
// order they were queued. Records wait in a bounded queue; past the bound
// new records are dropped and counted (a NATS server that stays away must
// not cost the relay its memory).
//
// Records go out as a continuous stream of async publishes, with at most
// `max_in_flight` of them not yet acknowledged, so a record waits in the
// queue only while the stream is busy with the records before it. A record
// leaves the queue once the stream has stored it and every record before
// it. When an acknowledgement is refused, or none comes for `ack_wait`, or
// the connection drops, every record not yet acknowledged is sent again, in
// queue order, once the connection is back: the stream drops the copies it
// already has by their message ids, so nothing is lost and nothing doubled.
// (Only a record the stream refused while it stored records sent after it
// lands behind them.) The connection reconnects on its own, forever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_records.h"

struct __natsConnection;
struct __jsCtx;
struct __natsMsg;
struct jsPubAck;
struct jsPubAckErr;

namespace tovik::bridge {

struct PublisherOptions {
  std::string url = "nats://127.0.0.1:4222";
  std::string stream = "TOVIK";
  std::string prefix = "tovik";  // the stream takes <prefix>.>
  std::size_t max_queued = 100'000;
  // Records published and not yet acknowledged, at most (at least 1).
  std::size_t max_in_flight = 8'192;
  // How long the stream may stay silent (no acknowledgement, or no answer
  // to a stream request) before the records not yet acknowledged go again.
  std::chrono::milliseconds ack_wait{2'000};
  // How long the destructor waits for the queue to empty; it then stops at
  // once, whatever is left.
  std::chrono::milliseconds drain_wait{10'000};
};

class JetStreamPublisher {
 public:
  // Starts connecting (and keeps trying while the server is down).
  explicit JetStreamPublisher(PublisherOptions options);
  // Waits at most `drain_wait` for the queue to empty, then stops; what is
  // left is reported on standard error.
  ~JetStreamPublisher();
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  // Any thread. Records past the bound are dropped (counted, and said once
  // per run of drops on standard error).
  void Enqueue(std::vector<BridgeRecord> records);

  std::uint64_t Published() const { return published_.load(); }
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::size_t Queued() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t { kWaiting, kSent, kStored };
  struct Entry {
    BridgeRecord record;
    State state = State::kWaiting;
    __natsMsg* message = nullptr;  // while kSent: to know its acknowledgement
    Clock::time_point sent_at;
  };

  static void OnAcknowledgement(__jsCtx*, __natsMsg* message, jsPubAck* ack, jsPubAckErr* error,
                                void* closure);
  void Acknowledged(__natsMsg* message, bool stored);

  void Run();
  bool Connected() const;
  bool EnsureStream();
  // Hands the next waiting records to the library; false when it refused one.
  bool SendNext(std::unique_lock<std::mutex>& lock);
  // After a refusal, a late acknowledgement or a lost connection: the
  // library forgets what it still waits for, and those records wait again.
  void TakeBackUnacknowledged(std::unique_lock<std::mutex>& lock);
  // Whether the records in flight are to be taken as lost: no
  // acknowledgement for `ack_wait`, or the front record left without one
  // for `ack_wait` while records after it were stored.
  bool AcknowledgementLate(Clock::time_point now) const;

  const PublisherOptions options_;
  __natsConnection* connection_ = nullptr;
  __jsCtx* js_ = nullptr;
  bool stream_ready_ = false;  // publishing thread only
  bool ever_sent_ = false;     // publishing thread, then the destructor

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Front to back: sent or stored records, then [next_to_send_, end) waiting.
  // The front is never stored: stored records at the front leave at once.
  std::deque<Entry> queue_;
  std::size_t next_to_send_ = 0;
  std::size_t in_flight_ = 0;  // entries in kSent
  // The last acknowledgement, or the send that ended a time with none in flight.
  Clock::time_point last_progress_;
  bool lost_ = false;  // some record in flight will not be acknowledged
  bool closing_ = false;
  bool dropping_ = false;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tovik::bridge
