// The default feed of one connection: what the server answers a data
// request when no scripted reply is queued. It keeps the connection's view
// of the client's pending work (initial quotes, minute data, the F10
// update), the index code form that request 2 chose, and the supplement job
// in progress; a new connection starts with a new feed. Not thread-safe: the
// server calls it under its lock.
//
// What each reply carries, first match wins:
//   WantInit 1 and no initial quotes sent yet: every instrument (WantInit 0).
//   A supplement job step pending: that step's block (ReqState 1).
//   WantMinute 1 and no minute data sent yet: a few stocks' minute data
//     (WantMinute 0).
//   Otherwise: the instruments that moved in one step of the market.
// WantF10 1 is echoed for kF10Replies replies, then answered 0 (update done).
//
// A request with ReqState 1 starts a job: a single stock when TextArg names
// one (one step), else the whole market (kJobSteps steps, or one for the
// package files of kinds 10 and 11). The job goes on while the requests
// carry ReqState 1 with the same kind and amount and echo its progress; the
// echoed ProgressPos is where it stands, as the client's progress is the
// server's record of the client's pending work. A request with ReqState 0
// ends the job, finished or not. The reply after its last step carries
// ReqState 2, and so does every reply while the client keeps asking for the
// same finished job. Progress fields: ReqState 1 with ProgressMax = steps and
// ProgressPos = steps done; ProgressMax 0xFFFF while no job runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quote-sim/reply.h"
#include "quote-sim/reply_factory.h"
#include "quote-sim/synthetic_market.h"
#include "wire/session_header.h"

namespace tovik::quotesim {

class SessionFeed {
 public:
  static constexpr int kF10Replies = 2;
  static constexpr int kJobSteps = 5;
  static constexpr std::size_t kStocksPerStep = 20;
  static constexpr std::size_t kMinuteStocks = 5;
  static constexpr int kTicksPerStep = 200;

  // Both must outlive the feed.
  SessionFeed(SyntheticMarket& market, const ReplyFactory& factory);

  // Every data request of the connection, scripted or not, in order;
  // request_number counts the connection's requests from 1 (the login).
  void Observe(const wire::SessionHeader& request, std::uint32_t request_number);
  Reply Answer(const wire::SessionHeader& request);

  IndexCodes index_codes() const { return index_codes_; }

 private:
  struct Job {
    std::uint8_t kind = 0;
    std::uint8_t amount = 0;
    bool single = false;
    std::optional<StockRef> stock;  // the single stock, when TextArg named one
    int steps = 0;
    int done = 0;
    bool reported = false;  // the reply with ReqState 2 has gone out
  };

  void UpdateJob(const wire::SessionHeader& request);
  Job NewJob(const wire::SessionHeader& request) const;
  Reply StepReply(const Job& job) const;
  std::vector<StockRef> StepStocks(const Job& job) const;
  Reply AllQuotes() const;
  Reply MovedQuotes();
  Reply MinuteData() const;
  void SetProgress(wire::SessionHeader& reply, bool stepped);
  void SetEcho(wire::SessionHeader& reply, const wire::SessionHeader& request);

  SyntheticMarket& market_;
  const ReplyFactory& factory_;
  IndexCodes index_codes_ = IndexCodes::kLetters;
  bool init_sent_ = false;
  bool minute_sent_ = false;
  int f10_replies_ = 0;
  std::optional<Job> job_;
};

}  // namespace tovik::quotesim
