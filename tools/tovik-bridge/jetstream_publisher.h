// Publishes records to a JetStream stream from a thread of its own, in the
// order they were queued. Records wait in a bounded queue; past the bound
// new records are dropped and counted (a NATS server that stays away must
// not cost the relay its memory).
//
// Records go out in batches of up to `batch_size` async publishes, and the
// next batch goes once the stream has acknowledged every record of this
// one. A batch leaves the queue only then. When an acknowledgement is
// refused, or none comes for `ack_wait`, or the connection drops, the
// whole batch is sent again once the connection is back: the stream drops
// the copies it already has by their message ids, so nothing is lost and
// nothing doubled. (Only a record the stream refused while it stored
// records of its batch sent after it lands behind them.) The connection
// reconnects on its own, forever.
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
#include <unordered_set>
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
  // Records published before their acknowledgements are awaited (at least 1).
  std::size_t batch_size = 1'000;
  // How long the stream may stay silent (no acknowledgement, or no answer
  // to a stream request) before the batch goes again.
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

  static void OnAcknowledgement(__jsCtx*, __natsMsg* message, jsPubAck* ack, jsPubAckErr* error,
                                void* closure);
  void Acknowledged(__natsMsg* message, bool stored);

  void Run();
  // Waits for records and moves the next batch out of the queue's front
  // (the records stay counted there until stored); false when closing.
  bool TakeBatch(std::vector<BridgeRecord>& batch);
  // Sends the batch and waits for all its acknowledgements; false (after a
  // word on standard error, unless closing) when it is to go again.
  bool PublishBatch(const std::vector<BridgeRecord>& batch);
  bool WaitUntilConnected();
  bool Connected() const;
  bool EnsureStream();
  // Hands the batch to the library; false when it refused a record.
  bool SendBatch(const std::vector<BridgeRecord>& batch);
  enum class Outcome : std::uint8_t { kStored, kRefused, kLate, kConnectionLost, kClosing };
  Outcome AwaitAcknowledgements();
  // After a failed batch: the library forgets what it still waits for.
  void ForgetUnacknowledged();
  // The pause before a batch goes again; false when closing.
  bool PauseBeforeRetry();
  void RemoveStored(std::size_t count);
  bool Closing() const;

  const PublisherOptions options_;
  __natsConnection* connection_ = nullptr;
  __jsCtx* js_ = nullptr;
  bool stream_ready_ = false;  // publishing thread only
  bool ever_sent_ = false;     // publishing thread, then the destructor

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BridgeRecord> queue_;  // the batch being published at the front
  // The batch's messages not yet acknowledged; an acknowledgement of a
  // message not here belongs to an attempt given up, and is ignored.
  std::unordered_set<__natsMsg*> unacknowledged_;
  bool refused_ = false;
  Clock::time_point last_acknowledgement_;
  bool closing_ = false;
  bool dropping_ = false;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tovik::bridge
