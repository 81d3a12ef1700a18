#include "jetstream_publisher.h"

#include <nats/nats.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace tovik::bridge {
namespace {

// The pause before a batch goes again after a refusal or a lost connection.
constexpr auto kRetryEvery = std::chrono::milliseconds(250);
// How often the connection is looked at while a batch waits to go or waits
// for its acknowledgements.
constexpr auto kConnectionCheck = std::chrono::milliseconds(50);
// How long the destructor waits for an acknowledgement being handled.
constexpr std::int64_t kHandlerWaitMs = 1000;

void OnConnected(natsConnection*, void*) {}

// The record as a NATS message with its message id; nullptr when the
// library cannot make one.
natsMsg* MessageOf(const BridgeRecord& record) {
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, record.subject.c_str(), nullptr, record.json.data(),
                     static_cast<int>(record.json.size())) != NATS_OK) {
    return nullptr;
  }
  if (natsMsgHeader_Set(message, "Nats-Msg-Id", record.message_id.c_str()) != NATS_OK) {
    natsMsg_Destroy(message);
    return nullptr;
  }
  return message;
}

}  // namespace

JetStreamPublisher::JetStreamPublisher(PublisherOptions options) : options_(std::move(options)) {
  if (options_.batch_size == 0) throw std::invalid_argument("batch_size must be at least 1");
  natsOptions* nats_options = nullptr;
  natsStatus status = natsOptions_Create(&nats_options);
  if (status == NATS_OK) status = natsOptions_SetURL(nats_options, options_.url.c_str());
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(nats_options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(nats_options, 250);
  // No publish waits in the library over a reconnect: it would reach the
  // stream ahead of the records before it that went with the connection,
  // which its batch sends again, out of order. A publish while the
  // connection is down fails.
  if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(nats_options, 1);
  // With a connected callback the connect does not block: without one it
  // would wait here, forever, for a server that is down. The publishing
  // thread looks at the connection itself.
  if (status == NATS_OK)
    status = natsOptions_SetRetryOnFailedConnect(nats_options, true, OnConnected, nullptr);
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
  js_options.Wait = options_.ack_wait.count();
  // No limit in the library: the batch bounds what is outstanding, and a
  // publish never stalls waiting for the library.
  js_options.PublishAsync.MaxPending = 0;
  js_options.PublishAsync.AckHandler = OnAcknowledgement;
  js_options.PublishAsync.AckHandlerClosure = this;
  status = natsConnection_JetStream(&js_, connection_, &js_options);
  if (status != NATS_OK) {
    natsConnection_Destroy(connection_);
    throw std::runtime_error(std::string("JetStream: ") + natsStatus_GetText(status));
  }
  thread_ = std::thread([this] { Run(); });
}

JetStreamPublisher::~JetStreamPublisher() {
  std::size_t left = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, options_.drain_wait, [&] { return queue_.empty(); });
    closing_ = true;
    left = queue_.size();
  }
  changed_.notify_all();
  // Closing ends a stream request under way at once.
  natsConnection_Close(connection_);
  thread_.join();
  if (ever_sent_) {
    // The library forgets the publishes it still waits for, and an
    // acknowledgement being handled now ends before this object does.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = kHandlerWaitMs;
    js_PublishAsyncComplete(js_, &wait);
  }
  if (left > 0) std::cerr << "tovik-bridge: not published at exit: " << left << " records\n";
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

void JetStreamPublisher::OnAcknowledgement(jsCtx*, natsMsg* message, jsPubAck* ack,
                                           jsPubAckErr* error, void* closure) {
  static_cast<JetStreamPublisher*>(closure)->Acknowledged(message,
                                                          ack != nullptr && error == nullptr);
  natsMsg_Destroy(message);
}

void JetStreamPublisher::Acknowledged(natsMsg* message, bool stored) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The message is alive until this handler returns, so no message of a
    // later batch can have its address.
    if (unacknowledged_.erase(message) == 0) return;
    last_acknowledgement_ = Clock::now();
    if (!stored) refused_ = true;
    wake = !stored || unacknowledged_.empty();
  }
  if (wake) changed_.notify_all();
}

void JetStreamPublisher::Run() {
  std::vector<BridgeRecord> batch;
  while (TakeBatch(batch)) {
    while (!PublishBatch(batch)) {
      ForgetUnacknowledged();
      if (!PauseBeforeRetry()) return;
    }
    RemoveStored(batch.size());
  }
}

bool JetStreamPublisher::TakeBatch(std::vector<BridgeRecord>& batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
  if (closing_) return false;
  const auto end =
      queue_.begin() + static_cast<std::ptrdiff_t>(std::min(options_.batch_size, queue_.size()));
  batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
  return true;
}

bool JetStreamPublisher::PublishBatch(const std::vector<BridgeRecord>& batch) {
  if (!WaitUntilConnected() || !EnsureStream()) return false;
  if (!SendBatch(batch)) {
    if (!Closing()) std::cerr << "tovik-bridge: publish failed; sending again\n";
    return false;
  }
  switch (AwaitAcknowledgements()) {
    case Outcome::kStored: return true;
    case Outcome::kRefused:
      std::cerr << "tovik-bridge: a publish was refused; sending again\n";
      return false;
    case Outcome::kLate:
      std::cerr << "tovik-bridge: acknowledgement late; sending again\n";
      return false;
    case Outcome::kConnectionLost:
      // Their acknowledgements went with the connection.
      std::cerr << "tovik-bridge: connection lost; sending again\n";
      return false;
    case Outcome::kClosing: return false;
  }
  return false;
}

bool JetStreamPublisher::WaitUntilConnected() {
  std::unique_lock lock(mutex_);
  while (!closing_ && !Connected()) changed_.wait_for(lock, kConnectionCheck);
  return !closing_;
}

bool JetStreamPublisher::Connected() const {
  return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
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

bool JetStreamPublisher::SendBatch(const std::vector<BridgeRecord>& batch) {
  {
    std::lock_guard lock(mutex_);
    refused_ = false;
    // The silence limit counts from the send.
    last_acknowledgement_ = Clock::now();
  }
  for (const BridgeRecord& record : batch) {
    natsMsg* message = MessageOf(record);
    if (message == nullptr) return false;
    natsMsg* const sent = message;
    {
      // Known before it is published: its acknowledgement may come at once.
      std::lock_guard lock(mutex_);
      unacknowledged_.insert(sent);
    }
    if (js_PublishMsgAsync(js_, &message, nullptr) != NATS_OK) {
      // Still this object's: no acknowledgement will name it.
      {
        std::lock_guard lock(mutex_);
        unacknowledged_.erase(sent);
      }
      natsMsg_Destroy(message);
      return false;
    }
    ever_sent_ = true;
  }
  return true;
}

JetStreamPublisher::Outcome JetStreamPublisher::AwaitAcknowledgements() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closing_) return Outcome::kClosing;
    if (refused_) return Outcome::kRefused;
    if (unacknowledged_.empty()) return Outcome::kStored;
    if (!Connected()) return Outcome::kConnectionLost;
    // A busy stream acknowledges slowly but steadily: only silence counts.
    if (Clock::now() - last_acknowledgement_ > options_.ack_wait) return Outcome::kLate;
    changed_.wait_for(lock, kConnectionCheck);
  }
}

void JetStreamPublisher::ForgetUnacknowledged() {
  {
    std::lock_guard lock(mutex_);
    unacknowledged_.clear();
  }
  natsMsgList pending{};
  if (ever_sent_ && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
    natsMsgList_Destroy(&pending);
  }
}

bool JetStreamPublisher::PauseBeforeRetry() {
  stream_ready_ = false;  // asked again: the stream may be gone
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kRetryEvery, [&] { return closing_; });
  return !closing_;
}

void JetStreamPublisher::RemoveStored(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    published_ += count;
    if (dropping_ && queue_.size() < options_.max_queued) {
      dropping_ = false;
      std::cerr << "tovik-bridge: dropped " << dropped_.load()
                << " records in all; publishing again\n";
    }
  }
  changed_.notify_all();  // a stop may be waiting for an empty queue
}

bool JetStreamPublisher::Closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

}  // namespace tovik::bridge
