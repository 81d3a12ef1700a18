// A quote server that speaks the session protocol, for tests and the demo.
// It listens on a loopback address only, serves each connection on a thread
// of its own, checks every request as a real server would (a refused request
// is logged with its field and value and ends the connection), answers
// logins, plays scripted replies in order and otherwise runs a default feed
// on a synthetic market; it can break the protocol on request. Start() and
// Stop() belong to the owner's thread; every other public method may be
// called from any thread. Stop() (and the destructor) end every wait of the
// server's threads promptly.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "quote-sim/reply.h"
#include "quote-sim/reply_factory.h"
#include "quote-sim/request_checks.h"
#include "quote-sim/socket_io.h"
#include "quote-sim/synthetic_market.h"
#include "wire/session_header.h"

namespace tovik::quotesim {

struct ServerOptions {
  std::string address = "127.0.0.1";  // a numeric address of 127.0.0.0/8
  std::uint16_t port = 3743;          // 0: a free port, chosen at Start()
  std::uint32_t stamp_ms = 1000;      // Stamp of data replies: the client's pause
  int stock_count = 2000;             // stocks of the synthetic market (SH and SZ)
  std::uint32_t seed = 1;             // seed of the market's random walk
  // When user_no is not empty only this user number and password log in
  // (others get -2); compared as the client sends them, cut to 10 and 8.
  std::string user_no{};
  std::string password{};
  // The address the client reports in its login, dotted; empty: this
  // machine's local address, worked out as the program does.
  std::string client_address{};
  // A login whose user number is logged in on another live connection gets
  // -1 (in use on another computer).
  bool one_login_per_user = false;
  RequestChecks checks{};
  // A refusal is a fault of the client under test, which fails the test; the
  // server's own tests of its refusals log them as faults instead.
  platform::LogKind refusal_log = platform::LogKind::kUnexpected;
};

// A dotted IPv4 address inside 127.0.0.0/8 ("localhost" and names are not).
bool IsLoopbackAddress(std::string_view address);

class QuoteServer {
 public:
  // std::invalid_argument for a non-loopback address or a bad stock count.
  explicit QuoteServer(ServerOptions options);
  ~QuoteServer();  // Stop()
  QuoteServer(const QuoteServer&) = delete;
  QuoteServer& operator=(const QuoteServer&) = delete;

  // Binds (SO_REUSEADDR), listens and starts the server thread;
  // std::system_error when the address cannot be bound, std::logic_error
  // when already started.
  void Start();
  // Closes the listener and the current connection and joins the thread.
  // Idempotent; the server may be started again.
  void Stop();

  // The bound port after Start() (the chosen one for port 0).
  std::uint16_t port() const { return port_; }
  std::string address() const { return options_.address; }

  // The Status of the next login replies (default 1), for a login whose
  // user number and password pass.
  void SetLoginStatus(std::int8_t status);
  // The Stamp of data replies built from now on.
  void SetStamp(std::uint32_t stamp_ms);

  // Scripted replies, served in order to the next data requests (and to the
  // next logins for EnqueueLogin); with none queued the default feed
  // answers (the login rules for a login).
  void Enqueue(Reply reply);
  void EnqueueLogin(Reply reply);
  // Answers every data request that finds no scripted reply with this one
  // (a steady load for benchmarks); nothing goes back to the default feed.
  void RepeatReply(Reply reply);
  // The next reply, login or data, misbehaves (over a scripted reply's own).
  void MisbehaveNext(Misbehaviour misbehaviour);
  // Drops every current client, if any, as a server-side disconnect.
  void CloseConnection();

  // Every request received, as its 65 bytes, over all connections in order.
  std::vector<wire::SessionHeaderBytes> Requests() const;
  // True as soon as `count` requests have arrived; false after `limit`.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  int ConnectionCount() const;
  // The address each connection came from, dotted, in the order accepted
  // (a proxy's outgoing address for a client that came through one).
  std::vector<std::string> ClientAddresses() const;

  // Reply builders on the synthetic market; the default feed uses the same.
  // A market code is "SH" or "SZ" and the code, such as "SH600100"
  // (std::invalid_argument otherwise); a stock outside the market gets a
  // made-up series. Stamp is the current pace; no progress is reported.
  Reply QuoteReply(std::size_t records);                         // RCV_REPORT, RT_QUOTES
  Reply DailyBarsReply(std::string_view market_code, int days);  // type 2, RT_DAILY
  Reply MinuteReply(std::string_view market_code);               // type 4, RT_MINUTE
  Reply ExRightsReply(std::string_view market_code);             // type 6, RT_EXRIGHTS
  // Type 0x1002, file name "News\" + title + ".txt", RT_NEWS; texts are GBK.
  Reply NewsReply(std::string_view title, std::string_view text, std::int32_t attribute = 6);
  Reply TickReply(std::string_view market_code, int ticks);       // TickBlock, RT_TICKS (today)
  Reply FiveMinuteReply(std::string_view market_code, int bars);  // FiveMinuteBlock, RT_FIVEMIN
  Reply PushedFileReply(std::uint8_t action, std::uint8_t target, std::uint8_t folder,
                        std::string_view folder_path, std::string_view file_name,
                        std::span<const std::uint8_t> data);           // RT_FILE
  Reply WebNoticeReply(std::int32_t notice_id, std::string_view url);  // RT_WEBNOTICE
  // The YM package's ex-rights ("YFP.dat") or fundamentals ("YFM.dat") file
  // for the data root's Data folder, packed with the default constants.
  Reply YmFileReply(std::string_view file_name, std::span<const std::uint8_t> content);

  // A program for a pushed file: the script's bytes signed with the
  // publisher's secret key, as the client's authenticity check expects.
  static std::vector<std::uint8_t> SignedProgram(std::string_view script_text,
                                                 const std::array<std::uint8_t, 64>& secret_key);
  // An update (pushed, or served on the web side as the installer): the
  // bytes signed as the update to `version` (hundredths).
  static std::vector<std::uint8_t> SignedUpdate(std::span<const std::uint8_t> installer,
                                                const std::array<std::uint8_t, 64>& secret_key,
                                                std::uint32_t version);

 private:
  struct Connection;
  struct Outgoing;

  void Run();
  void Serve(Connection& connection);
  void ReapFinished();
  std::optional<Refusal> Refused(const wire::SessionHeaderBytes& bytes,
                                 const Connection& connection) const;
  bool UserLoggedInElsewhere(const std::string& user_no, const Connection& connection) const;
  Outgoing Answer(const wire::SessionHeaderBytes& bytes, Connection& connection);
  Reply NextReply(const wire::SessionHeader& request, Connection& connection);
  static Outgoing OnTheWire(const wire::SessionHeader& header,
                            const std::vector<std::uint8_t>& payload, Misbehaviour misbehave);
  Reply LoginReply(const wire::SessionHeader& request);
  Reply LoginResult(std::int8_t status);
  bool CredentialsPass(const wire::SessionHeader& request) const;
  Misbehaviour TakeMisbehaviour(Misbehaviour own);
  StockRef StockOf(std::string_view market_code) const;

  const ServerOptions options_;
  const std::uint32_t client_address_;
  std::atomic<std::uint16_t> port_;
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;  // owner thread (Start, Stop) and server thread
  WakePipe wake_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable requests_cv_;
  // Guarded by mu_:
  SyntheticMarket market_;
  ReplyFactory factory_;
  std::int8_t login_status_ = wire::kLoginAccepted;
  std::uint32_t login_stamp_ = 0;
  std::deque<Reply> script_;
  std::deque<Reply> login_script_;
  std::optional<Reply> repeat_;
  Misbehaviour next_misbehaviour_ = Misbehaviour::kNone;
  std::vector<wire::SessionHeaderBytes> requests_;
  int connections_ = 0;
  std::vector<std::string> client_addresses_;
  // The connections being served, and those whose thread awaits its join.
  std::list<std::unique_ptr<Connection>> live_;
};

}  // namespace tovik::quotesim
