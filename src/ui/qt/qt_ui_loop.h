// The program's UI loop, on Qt's event loop. QtCore only, so the headless
// program runs on it as well as the widgets window. Posted work and workers'
// calls arrive as events on the UI thread; window timers are Qt timers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/ui_loop.h"

class QCoreApplication;

namespace tovik::qt {

// Made on the application's thread once the QCoreApplication (or
// QApplication) exists; that thread is the UI thread. The program owns the
// application and runs exec()/quit() itself. Destroy the loop on the UI
// thread, after every thread that posts to it has stopped; it may outlive the
// application. Timers should be destroyed before the loop; one that outlives
// it is inert.
//
// When the application's exec() ends (aboutToQuit) or the application is
// destroyed, the loop closes: queued and later posted work is dropped unrun,
// and a worker waiting in Call, or calling later, gets std::runtime_error.
// Timers and Pump go on working while the application exists.
//
// An exception escaping a timer handler or posted work must not unwind Qt's
// event loop: it is reported through qWarning and the loop goes on (the
// timer keeps its schedule).
class QtUiLoop final : public platform::UiLoop {
 public:
  explicit QtUiLoop(QCoreApplication& app);
  ~QtUiLoop() override;
  QtUiLoop(const QtUiLoop&) = delete;
  QtUiLoop& operator=(const QtUiLoop&) = delete;

  void Post(std::function<void()> work) override;  // any thread
  void Call(std::function<void()> work) override;  // any thread
  // Runs a nested event loop for ms. Returns early when the application is
  // told to quit, as every nested Qt event loop does.
  void Pump(std::uint32_t ms) override;
  std::uint64_t UptimeMs() const override;  // any thread
  std::unique_ptr<platform::Timer> CreateTimer(std::uint32_t interval_ms, bool enabled,
                                               std::function<void()> handler) override;
  bool OnUiThread() const override;  // any thread

 private:
  class Receiver;
  class QtTimer;

  void CheckUiThread(const char* what) const;
  void Close();
  void RunNextPosted();

  int StartQtTimer(std::uint64_t wait_ms);
  void StopQtTimer(int qt_timer_id);
  void OnQtTimer(int qt_timer_id);
  void Fire(QtTimer& timer);
  bool IsRegistered(const QtTimer* timer, std::uint64_t timer_id) const;
  void Unregister(const QtTimer* timer);

  const std::thread::id ui_thread_;
  // Receives the posted-work events and the Qt timer events on the UI thread.
  std::unique_ptr<Receiver> receiver_;

  // UI thread only.
  std::vector<QtTimer*> timers_;  // creation order
  std::uint64_t next_timer_id_ = 1;

  platform::Mutex posted_mutex_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(posted_mutex_);
  bool closed_ GUARDED_BY(posted_mutex_) = false;
};

}  // namespace tovik::qt
