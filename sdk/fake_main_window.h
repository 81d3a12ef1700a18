// A stand-in for the program's main window, for the tests of this folder:
// it opens a window on a bus of its own, names it in HNDL of a home's
// registry, records every message it gets, and answers registrations the
// way the program does (1000 to a new client, then 886 when its interface
// version is not 278). Safe to use from the test thread while the bus's
// receiving thread records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/window_bus.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"
#include "wire/engine_client_slot.h"

namespace tovik::sdk::fakes {

struct ReceivedMessage {
  std::uint32_t message = 0;
  std::uint32_t wparam = 0;
  std::uint32_t lparam = 0;
  std::uint32_t dw_data = 0;
  std::vector<std::uint8_t> data;

  wire::EngineClientSlot Slot() const { return *wire::ReadEngineClientSlot(data); }
};

class FakeMainWindow {
 public:
  // How long a test waits for something the client does on its own.
  static constexpr std::chrono::seconds kPatience{10};

  FakeMainWindow(const std::filesystem::path& home, const std::filesystem::path& runtime)
      : bus_(runtime, [](const std::function<void()>& call) { call(); }) {
    window_ = bus_.CreateWindow("TForm_TovikMain",
                                [this](const platform::WindowMessage& m) { return OnMessage(m); });
    settings::SettingsStore(home).WriteSettingInteger(settings::kHndl,
                                                      static_cast<std::int32_t>(window_));
  }

  platform::WindowHandle window() const { return window_; }
  platform::WindowBus& bus() { return bus_; }

  // Whether registrations get their 1000 (and 886 for a wrong version).
  void SetAnswering(bool answering) {
    platform::MutexLock lock(mutex_);
    answering_ = answering;
  }

  // The relay session that the 1000 replies carry (0: none, as a program
  // that does not number its blocks).
  void SetRelaySession(std::uint32_t session) {
    platform::MutexLock lock(mutex_);
    relay_session_ = session;
  }

  std::vector<ReceivedMessage> Messages() const {
    platform::MutexLock lock(mutex_);
    return messages_;
  }

  // Waits (at most kPatience) until `count` messages matching `match` have
  // come; returns them, or fewer when the time ran out.
  std::vector<ReceivedMessage> WaitFor(const std::function<bool(const ReceivedMessage&)>& match,
                                       std::size_t count = 1) {
    platform::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<ReceivedMessage> found;
    for (;;) {
      found.clear();
      for (const auto& m : messages_) {
        if (match(m)) found.push_back(m);
      }
      if (found.size() >= count || !lock.WaitUntil(arrived_, deadline)) return found;
    }
  }

  // The window's result, or nothing when the send failed.
  std::optional<std::int32_t> SendToClient(platform::WindowHandle client, std::uint32_t code,
                                           std::uint32_t dw_data = 0,
                                           std::span<const std::uint8_t> data = {},
                                           std::uint32_t lparam = 0) {
    platform::WindowMessage message;
    message.message = platform::WM_COPYDATA;
    message.wparam = code;
    message.lparam = lparam;
    message.dw_data = dw_data;
    message.data = data;
    return bus_.SendMessage(client, message, window_);
  }

 private:
  std::int32_t OnMessage(const platform::WindowMessage& m) {
    ReceivedMessage copy{m.message, m.wparam, m.lparam, m.dw_data, {m.data.begin(), m.data.end()}};
    bool answer = false;
    {
      platform::MutexLock lock(mutex_);
      messages_.push_back(copy);
      answer = answering_;
    }
    arrived_.notify_all();
    if (answer && m.message == platform::WM_COPYDATA && m.dw_data == wire::kRegisterDwData) {
      AnswerRegistration(copy.Slot());
    }
    return 0;
  }

  // As the program: a repeated registration of a known window gets no reply.
  void AnswerRegistration(const wire::EngineClientSlot& slot) {
    std::uint32_t session = 0;
    {
      platform::MutexLock lock(mutex_);
      if (!known_clients_.insert(slot.ClientWnd()).second) return;
      session = relay_session_;
    }
    SendToClient(slot.ClientWnd(), wire::kToClientRegistered, 0, {}, session);
    if (slot.InterfaceVersion() != 278) SendToClient(slot.ClientWnd(), wire::kToClientRejected);
  }

  mutable platform::Mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedMessage> messages_ GUARDED_BY(mutex_);
  std::set<std::uint32_t> known_clients_ GUARDED_BY(mutex_);
  bool answering_ GUARDED_BY(mutex_) = true;
  std::uint32_t relay_session_ GUARDED_BY(mutex_) = 0;
  platform::WindowHandle window_ = 0;
  // Last: closed first, so no message arrives while the members above go.
  platform::WindowBus bus_;
};

// Matchers for WaitFor.
inline std::function<bool(const ReceivedMessage&)> ClientMessage(std::uint32_t code) {
  return [code](const ReceivedMessage& m) {
    return m.message == wire::WM_ENGINECLIENT && m.wparam == code;
  };
}
inline std::function<bool(const ReceivedMessage&)> CopyData(std::uint32_t dw_data) {
  return [dw_data](const ReceivedMessage& m) {
    return m.message == platform::WM_COPYDATA && m.dw_data == dw_data;
  };
}

}  // namespace tovik::sdk::fakes
