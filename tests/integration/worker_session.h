// One whole session of a real SessionWorker against the test quote server,
// for the tests that file what a session brings in: the worker runs on a
// thread of its own while this thread serves the loop, until the server has
// seen `requests` requests; then the user disconnects, the worker ends and
// is joined, and what it posted last is run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/manual_ui_loop.h"
#include "session/quote_connection.h"
#include "session/session_state.h"
#include "session/session_worker.h"

namespace tovik::testing {

inline void RunWorkerSession(session::SessionWorker& worker, platform::ManualUiLoop& loop,
                             session::SharedState& state, session::QuoteConnection& connection,
                             const std::function<std::size_t()>& requests_seen,
                             std::size_t requests) {
  using namespace std::chrono_literals;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    worker.Run();
    done = true;
  });
  EXPECT_TRUE(loop.DrainUntil([&] { return requests_seen() >= requests; }, 10s));
  session::DisconnectSession(state, connection);
  EXPECT_TRUE(loop.DrainUntil([&] { return done.load(); }, 10s));
  thread.join();
  loop.RunPending();
}

}  // namespace tovik::testing
