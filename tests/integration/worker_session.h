// One whole session of a real SessionWorker against the test quote server,
// for the tests that file what a session brings in: the worker runs on a
// thread of its own while this thread serves the loop, until the server has
// seen `requests` requests; then the user disconnects, the worker ends and
// is joined, and what it posted last is run.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/manual_ui_loop.h"
#include "session/quote_connection.h"
#include "session/session_state.h"
#include "session/session_window.h"
#include "session/session_worker.h"

namespace tovik::testing {

// The window as far as a worker sees it, for the tests that watch what a
// session files or sends rather than what it shows: the controls it reads,
// timers it may switch that never fire, every display step a no-op. (The
// main-window model has its own tests.)
class QuietSessionWindow : public session::SessionWindow {
 public:
  QuietSessionWindow(platform::UiLoop& loop, session::ControlSnapshot shown)
      : controls(std::move(shown)) {
    for (auto& timer : timers_) timer = loop.CreateTimer(1000, false, [] {});
  }
  session::ControlSnapshot ReadControls() override { return controls; }
  void ShowStatus(std::string_view, int) override {}
  void ConnectedStatus() override {}
  void DisConnectedStatus() override {}
  void ShowSessionStarting() override {}
  platform::Timer& TimerOf(session::SessionTimer timer) override {
    return *timers_.at(static_cast<std::size_t>(timer));
  }
  void SetGaugeMax(int) override {}
  void SetGaugePosition(int) override {}
  void HideWindow() override {}
  void ShowUserInUseMessage() override {}
  session::ProxySettings ApplyProxySettings() override { return {}; }

  session::ControlSnapshot controls;  // UI thread

 private:
  std::array<std::unique_ptr<platform::Timer>, 8> timers_;
};

inline void RunWorkerSession(session::SessionWorker& worker, platform::ManualUiLoop& loop,
                             session::QuoteConnection& connection,
                             const std::function<std::size_t()>& requests_seen,
                             std::size_t requests) {
  using namespace std::chrono_literals;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    worker.Run();
    done = true;
  });
  EXPECT_TRUE(loop.DrainUntil([&] { return requests_seen() >= requests; }, 10s));
  worker.Stop();
  connection.Disconnect();
  EXPECT_TRUE(loop.DrainUntil([&] { return done.load(); }, 10s));
  thread.join();
  loop.RunPending();
}

}  // namespace tovik::testing
