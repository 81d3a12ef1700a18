// The process-wide state that the session worker shares with the window,
// the supervisor and the relay. Flags and counters are single atomics, read
// where they are needed, with no ordering between them; each has one writer,
// named beside it. The pending single-stock request is taken under one lock
// so it is never half taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/thread_annotations.h"

namespace tovik::session {

// One stock's minute or tick data, asked for by the user or an engine client.
struct OneStockRequest {
  std::string code;  // market letters and code, e.g. "SH600100"; at most 8 characters
  std::uint8_t kind = 0;
};

// A package's session count as a login read it, with the package it was
// read for: the exit stores it back under that name, whichever engine client
// registered since.
struct PackageSessionCount {
  std::string package;
  std::int32_t counter = 0;  // the stored count's low 16 bits plus one
};

// The pause the supplement page last asked the worker to take instead of
// the one the server set; `number` tells one request from the next (0: none
// asked yet).
struct PauseRequest {
  std::uint32_t number = 0;
  std::uint32_t ms = 0;
  friend bool operator==(const PauseRequest&, const PauseRequest&) = default;
};

class SharedState {
 public:
  std::atomic<bool> shutting_down{false};  // the program: its close and exit began
  std::atomic<bool> setup_mode{false};     // the program: started to install only
  std::atomic<bool> test_mode{false};      // the program: started with "Test"
  // The window model: the window stays up after the next login.
  std::atomic<bool> window_wanted{false};

  std::atomic<std::int32_t> edition_code{1};  // the window model
  // The minute past noon (0..56) of the daily automatic news request; the
  // program draws it at start-up.
  std::atomic<int> auto_news_minute{0};

  // The supplement page's watchdog: the worker's pause becomes `ms` until
  // the next reply sets it again. The worker reads it while it waits.
  void AskForPause(std::uint32_t ms);
  PauseRequest LastPauseRequest() const;

  // The single-stock mailbox: requests come from the supplement page and
  // the engine clients, the worker takes them. A request replaces any still
  // waiting, and one waiting cuts the worker's pause short.
  void RequestOneStock(OneStockRequest request);
  // The waiting request, taken out; nothing when none waits.
  std::optional<OneStockRequest> TakeOneStock();
  bool OneStockPending() const;
  // The kind the supplement page's code box asks for: the kind last chosen
  // on the page or, when one came later, that of an engine client's request.
  // A request already waiting keeps the kind it was made with.
  void SetOneStockKind(std::uint8_t kind);
  std::uint8_t OneStockKind() const;

  std::string CurrentPackageName() const;
  void SetCurrentPackageName(std::string name);

  // Set by each login; nothing before the first, when there is no count to
  // store back.
  void SetSessionCounter(PackageSessionCount count);
  std::optional<PackageSessionCount> SessionCounter() const;

  // The folder of the YM package, known once its engine client registered.
  std::string YmPackageFolder() const;
  void SetYmPackageFolder(std::string folder);

 private:
  mutable platform::Mutex mutex_;
  OneStockRequest one_stock_ GUARDED_BY(mutex_);  // empty code: none waiting
  std::uint8_t one_stock_kind_ GUARDED_BY(mutex_) = 0;
  std::string current_package_name_ GUARDED_BY(mutex_);
  std::optional<PackageSessionCount> session_counter_ GUARDED_BY(mutex_);
  std::string ym_package_folder_ GUARDED_BY(mutex_);
  // The number of the last request in the high half, its pause in the low.
  std::atomic<std::uint64_t> pause_request_{0};
};

}  // namespace tovik::session
