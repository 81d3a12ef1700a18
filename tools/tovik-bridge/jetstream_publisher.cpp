#include "jetstream_publisher.h"

#include <nats/nats.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <stdexcept>

namespace tovik::bridge {
namespace {

// Records handed to the library at a time, between two looks at the queue.
constexpr std::size_t kSendChunk = 256;
// The pause before records go again after a refusal or a lost connection.
constexpr auto kRetryEvery = std::chrono::milliseconds(250);
// How often a connection that is down is looked at while records wait.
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
  if (options_.max_in_flight == 0) throw std::invalid_argument("max_in_flight must be at least 1");
  natsOptions* nats_options = nullptr;
  natsStatus status = natsOptions_Create(&nats_options);
  if (status == NATS_OK) status = natsOptions_SetURL(nats_options, options_.url.c_str());
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(nats_options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(nats_options, 250);
  // No publish waits in the library over a reconnect: it would reach the
  // stream after the records sent before it that are sent again from the
  // queue, out of order. A publish while the connection is down fails.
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
  // No limit in the library: max_in_flight bounds what is outstanding, and
  // a publish never stalls waiting for the library.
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
      queue_.push_back(Entry{std::move(record), State::kWaiting, nullptr, {}});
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
    // Acknowledgements come in publishing order, so the search is short.
    std::size_t at = 0;
    while (at < next_to_send_ && queue_[at].message != message) ++at;
    if (at == next_to_send_) return;  // taken back since: it goes again
    Entry& entry = queue_[at];
    entry.message = nullptr;
    if (!stored) {
      if (!lost_) std::cerr << "tovik-bridge: a publish was refused; sending again\n";
      lost_ = true;
      wake = true;
    } else {
      entry.state = State::kStored;
      --in_flight_;
      last_progress_ = Clock::now();
      // Room for the next records once half the window is free.
      wake = in_flight_ == options_.max_in_flight / 2;
      while (!queue_.empty() && queue_.front().state == State::kStored) {
        queue_.pop_front();
        --next_to_send_;
        ++published_;
      }
      if (queue_.empty()) wake = true;  // a stop may be waiting for this
      if (dropping_ && queue_.size() < options_.max_queued) {
        dropping_ = false;
        std::cerr << "tovik-bridge: dropped " << dropped_.load()
                  << " records in all; publishing again\n";
      }
    }
  }
  if (wake) changed_.notify_all();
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

bool JetStreamPublisher::AcknowledgementLate(Clock::time_point now) const {
  if (in_flight_ == 0) return false;
  // A busy stream acknowledges slowly but steadily: only silence counts,
  // or a front record passed over while records after it were stored.
  const bool silent = now - last_progress_ > options_.ack_wait;
  const bool passed_over = next_to_send_ > in_flight_ && queue_.front().state == State::kSent &&
                           now - queue_.front().sent_at > options_.ack_wait;
  return silent || passed_over;
}

bool JetStreamPublisher::SendNext(std::unique_lock<std::mutex>& lock) {
  // Choose under the lock; the chosen entries stay put until acknowledged,
  // and only this thread takes records back, so they are read unlocked.
  std::array<Entry*, kSendChunk> chosen;
  std::size_t count = 0;
  const std::size_t room = std::min(kSendChunk, options_.max_in_flight - in_flight_);
  const auto now = Clock::now();
  while (next_to_send_ < queue_.size() && count < room) {
    Entry& entry = queue_[next_to_send_++];
    if (entry.state == State::kStored) continue;  // stored before the last take-back
    if (in_flight_ == 0) last_progress_ = now;    // the wait for an acknowledgement starts
    entry.state = State::kSent;
    entry.sent_at = now;
    ++in_flight_;
    chosen[count++] = &entry;
  }
  lock.unlock();
  std::array<natsMsg*, kSendChunk> messages;
  for (std::size_t i = 0; i < count; ++i) messages[i] = MessageOf(chosen[i]->record);
  // Known before it is published: its acknowledgement may come at once.
  lock.lock();
  for (std::size_t i = 0; i < count; ++i) chosen[i]->message = messages[i];
  lock.unlock();
  bool sent = true;
  for (std::size_t i = 0; i < count; ++i) {
    natsMsg* message = messages[i];
    sent = sent && message != nullptr && js_PublishMsgAsync(js_, &message, nullptr) == NATS_OK;
    natsMsg_Destroy(message);  // nothing when the library took it
    ever_sent_ = ever_sent_ || sent;
  }
  lock.lock();
  return sent;
}

void JetStreamPublisher::TakeBackUnacknowledged(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  natsMsgList pending{};
  if (ever_sent_ && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
    natsMsgList_Destroy(&pending);
  }
  lock.lock();
  for (std::size_t i = 0; i < next_to_send_; ++i) {
    Entry& entry = queue_[i];
    if (entry.state != State::kSent) continue;
    entry.state = State::kWaiting;
    entry.message = nullptr;
  }
  in_flight_ = 0;
  next_to_send_ = 0;
  lost_ = false;
  stream_ready_ = false;  // asked again: the stream may be gone
  changed_.wait_for(lock, kRetryEvery, [&] { return closing_; });
}

void JetStreamPublisher::Run() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (lost_) {
      TakeBackUnacknowledged(lock);
      continue;
    }
    const bool waiting = next_to_send_ < queue_.size();
    if (!waiting && in_flight_ == 0) {
      changed_.wait(lock);
      continue;
    }
    if (!Connected()) {
      if (in_flight_ > 0) {
        std::cerr << "tovik-bridge: connection lost; sending again\n";
        lost_ = true;  // their acknowledgements went with the connection
      } else {
        changed_.wait_for(lock, kConnectionCheck);
      }
      continue;
    }
    const auto now = Clock::now();
    if (AcknowledgementLate(now)) {
      std::cerr << "tovik-bridge: acknowledgement late; sending again\n";
      lost_ = true;
      continue;
    }
    if (waiting && !stream_ready_) {
      lock.unlock();
      const bool ready = EnsureStream();
      lock.lock();
      if (!ready) changed_.wait_for(lock, kRetryEvery, [&] { return closing_; });
      continue;
    }
    if (waiting && in_flight_ < options_.max_in_flight) {
      if (!SendNext(lock)) {
        std::cerr << "tovik-bridge: publish failed; sending again\n";
        lost_ = true;
      }
      continue;
    }
    // The window is full, or only acknowledgements are awaited.
    changed_.wait_for(lock, kConnectionCheck);
  }
}

}  // namespace tovik::bridge
