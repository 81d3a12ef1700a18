#include "jetstream_publisher.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace tovik::bridge {
namespace {

constexpr std::size_t kBatch = 1000;
constexpr std::int64_t kAckWaitMs = 2000;
constexpr auto kRetryEvery = std::chrono::milliseconds(250);

// An error acknowledgement completes a publish without storing it.
void OnRefused(jsCtx*, jsPubAckErr*, void* closure) {
  static_cast<std::atomic<bool>*>(closure)->store(true);
}

}  // namespace

JetStreamPublisher::JetStreamPublisher(PublisherOptions options) : options_(std::move(options)) {
  natsOptions* nats_options = nullptr;
  natsStatus status = natsOptions_Create(&nats_options);
  if (status == NATS_OK) status = natsOptions_SetURL(nats_options, options_.url.c_str());
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(nats_options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(nats_options, 250);
  // Reconnect-buffered publishes are sent again by the batches anyway.
  if (status == NATS_OK)
    status = natsOptions_SetRetryOnFailedConnect(nats_options, true, nullptr, nullptr);
  if (status == NATS_OK) status = natsConnection_Connect(&connection_, nats_options);
  // With retry on a failed connect, a server that is down is NATS_NOT_YET_CONNECTED.
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
    natsOptions_Destroy(nats_options);
    throw std::runtime_error(std::string("cannot connect to ") + options_.url + ": " +
                             natsStatus_GetText(status));
  }
  natsOptions_Destroy(nats_options);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.PublishAsync.MaxPending = static_cast<int64_t>(kBatch) * 2;
  js_options.PublishAsync.ErrHandler = OnRefused;
  js_options.PublishAsync.ErrHandlerClosure = &refused_;
  status = natsConnection_JetStream(&js_, connection_, &js_options);
  if (status != NATS_OK) {
    natsConnection_Destroy(connection_);
    throw std::runtime_error(std::string("JetStream: ") + natsStatus_GetText(status));
  }
  thread_ = std::thread([this] { Run(); });
}

JetStreamPublisher::~JetStreamPublisher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (Queued() > 0)
    std::cerr << "tovik-bridge: not published at exit: " << Queued() << " records\n";
  std::cerr << "tovik-bridge: published " << published_.load() << " records, dropped "
            << dropped_.load() << "\n";
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

void JetStreamPublisher::Enqueue(std::vector<BridgeRecord> records) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& record : records) {
      if (queue_.size() >= options_.max_queued) {
        ++dropped;
        continue;
      }
      queue_.push_back(std::move(record));
    }
    if (dropped > 0 && !dropping_) {
      dropping_ = true;
      std::cerr << "tovik-bridge: queue full (" << options_.max_queued
                << " records): dropping records until NATS takes them again\n";
    }
  }
  dropped_ += dropped;
  changed_.notify_all();
}

std::size_t JetStreamPublisher::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool JetStreamPublisher::EnsureStream() {
  if (stream_ready_) return true;
  jsStreamInfo* info = nullptr;
  jsErrCode error = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, js_, options_.stream.c_str(), nullptr, &error);
  if (status == NATS_NOT_FOUND) {
    const std::string subjects = options_.prefix + ".>";
    const char* subject_list[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = options_.stream.c_str();
    config.Subjects = subject_list;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    status = js_AddStream(&info, js_, &config, nullptr, &error);
    if (status != NATS_OK) {
      std::cerr << "tovik-bridge: cannot create stream " << options_.stream << ": "
                << natsStatus_GetText(status) << " (" << static_cast<int>(error) << ")\n";
    }
  }
  jsStreamInfo_Destroy(info);
  stream_ready_ = status == NATS_OK;
  return stream_ready_;
}

bool JetStreamPublisher::PublishBatch(const std::vector<BridgeRecord>& batch) {
  if (!EnsureStream()) return false;
  bool sent = true;
  refused_ = false;
  for (const BridgeRecord& record : batch) {
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.MsgId = record.message_id.c_str();
    if (js_PublishAsync(js_, record.subject.c_str(), record.json.data(),
                        static_cast<int>(record.json.size()), &publish) != NATS_OK) {
      sent = false;
      break;
    }
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = kAckWaitMs;
  if (sent && js_PublishAsyncComplete(js_, &wait) == NATS_OK && !refused_.exchange(false)) {
    return true;
  }
  refused_ = false;
  // Whatever was not acknowledged goes again with the whole batch.
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
  return false;
}

void JetStreamPublisher::Run() {
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  for (;;) {
    std::vector<BridgeRecord> batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, all published
      if (stopping_ && !drain_until)
        drain_until = std::chrono::steady_clock::now() + options_.drain_wait;
      const std::size_t take = std::min(kBatch, queue_.size());
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(take)));
    }
    // The batch leaves the queue only once the stream has it all.
    while (!PublishBatch(batch)) {
      std::unique_lock lock(mutex_);
      if (stopping_ && !drain_until)
        drain_until = std::chrono::steady_clock::now() + options_.drain_wait;
      if (drain_until && std::chrono::steady_clock::now() > *drain_until) return;
      changed_.wait_for(lock, kRetryEvery);
    }
    published_ += batch.size();
    std::lock_guard lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
    if (dropping_ && queue_.size() < options_.max_queued) {
      dropping_ = false;
      std::cerr << "tovik-bridge: dropped " << dropped_.load()
                << " records in all; publishing again\n";
    }
  }
}

}  // namespace tovik::bridge
