// Publishes records to a JetStream stream from a thread of its own, in the
// order they were queued. Records wait in a bounded queue; past the bound
// new records are dropped and counted (a NATS server that stays away must
// not cost the relay its memory). Records go out in batches of async
// publishes; a batch whose acknowledgements do not all come (the server
// went away) is sent again whole once the connection is back: the stream
// drops the copies it already has by their message ids, so nothing is lost
// and nothing doubled. The connection reconnects on its own, forever.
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

namespace tovik::bridge {

struct PublisherOptions {
  std::string url = "nats://127.0.0.1:4222";
  std::string stream = "TOVIK";
  std::string prefix = "tovik";  // the stream takes <prefix>.>
  std::size_t max_queued = 100'000;
  // How long the destructor keeps trying while the server is away.
  std::chrono::milliseconds drain_wait{10'000};
};

class JetStreamPublisher {
 public:
  // Starts connecting (and keeps trying while the server is down).
  explicit JetStreamPublisher(PublisherOptions options);
  // Stops after publishing what is queued (at most `drain_wait` while the
  // server is away); what is left is reported on standard error.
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
  void Run();
  bool EnsureStream();
  bool PublishBatch(const std::vector<BridgeRecord>& batch);

  const PublisherOptions options_;
  __natsConnection* connection_ = nullptr;
  __jsCtx* js_ = nullptr;
  bool stream_ready_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BridgeRecord> queue_;
  bool stopping_ = false;
  bool dropping_ = false;
  // Set by the library's thread when the stream refused a publish (e.g. a
  // server shutting down); the batch then goes again.
  std::atomic<bool> refused_{false};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tovik::bridge
