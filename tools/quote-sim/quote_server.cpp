#include "quote-sim/quote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "install/received_file.h"
#include "platform/code_signature.h"
#include "quote-sim/session_feed.h"
#include "wire/encodings.h"
#include "wire/file_record.h"
#include "wire/packed_block.h"

namespace tovik::quotesim {
namespace {

using wire::SessionHeader;

// The first bytes of a PackedBlock that stay intact when its stream is
// damaged: RawSize and the two-byte zlib header.
constexpr std::size_t kIntactPackedPrefix = wire::kPackedSizeField + 2;

std::optional<in_addr> LoopbackAddress(std::string_view address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return std::nullopt;
  if ((ntohl(parsed.s_addr) >> 24) != 127) return std::nullopt;
  return parsed;
}

std::string DottedAddress(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

// Every byte after the zlib header becomes 0xFF: the first deflate block
// then has the reserved type, so no inflater can take it.
void DamageStream(std::vector<std::uint8_t>& packed) {
  for (std::size_t i = kIntactPackedPrefix; i < packed.size(); ++i) packed[i] = 0xFF;
}

}  // namespace

// The bytes of one reply as they go out, and what the connection does next.
struct QuoteServer::Outgoing {
  enum class After { kNext, kStall, kClose };
  std::vector<std::uint8_t> bytes;
  After after = After::kNext;
};

// What the server knows of one client; a new connection starts afresh. The
// socket and the feed belong to the connection's thread; the fields marked
// are guarded by the server's mutex.
struct QuoteServer::Connection {
  Connection(int socket, SyntheticMarket& market, const ReplyFactory& factory)
      : fd(socket), feed(market, factory) {}
  int fd;
  WakePipe wake;  // its own, so that a wake-up is never drained by another thread
  std::thread thread;
  bool drop = false;      // guarded
  bool finished = false;  // guarded: the thread has closed the socket and is ending
  std::uint32_t requests = 0;
  bool logged_in = false;  // guarded
  std::string user_no;     // guarded: of the accepted login
  // The progress of the latest reply, which a request echoes while a
  // supplement runs.
  std::uint16_t sent_progress_max = wire::kProgressNone;
  std::uint16_t sent_progress_pos = 0;
  SessionFeed feed;
};

namespace {

// The header and payload as they go out, with the misbehaviour applied.
// `status` is the Status to frame with (the login result, or 1 for data).
struct Framing {
  SessionHeader header;
  std::vector<std::uint8_t> payload;
};

Framing Frame(const Reply& reply, const SessionHeader& request, std::int8_t status,
              Misbehaviour misbehave) {
  Framing out{reply.header, reply.raw ? reply.payload : wire::PackBlock(reply.payload)};
  bool packed = !reply.raw;
  if (misbehave == Misbehaviour::kCorruptZlib && !reply.payload.empty()) {
    if (!packed) out.payload = wire::PackBlock(reply.payload);
    packed = true;
    DamageStream(out.payload);
  }
  if (!reply.exact) {
    out.header.magic = wire::kSessionMagic;
    out.header.status = status;
    out.header.sequence = request.sequence;
    out.header.data_len = static_cast<std::uint32_t>(out.payload.size());
    out.header.raw = packed ? 0 : 1;
  }
  switch (misbehave) {
    case Misbehaviour::kBadMagic: out.header.magic = ~wire::kSessionMagic; break;
    case Misbehaviour::kStatusZero: out.header.status = 0; break;
    case Misbehaviour::kOversizeLength:
      out.header.data_len = static_cast<std::uint32_t>(wire::kReceiveBufferSize);
      out.payload.clear();
      break;
    default: break;
  }
  return out;
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) { return LoopbackAddress(address).has_value(); }

QuoteServer::QuoteServer(ServerOptions options)
    : options_(std::move(options)),
      client_address_(wire::IpTextToInt(options_.client_address.empty() ? wire::LocalIpText()
                                                                        : options_.client_address)),
      port_(options_.port),
      market_(options_.stock_count, options_.seed),
      factory_(market_, options_.seed) {
  if (!IsLoopbackAddress(options_.address)) {
    throw std::invalid_argument("the quote server binds loopback addresses only, not " +
                                options_.address);
  }
  factory_.set_stamp(options_.stamp_ms);
}

QuoteServer::~QuoteServer() { Stop(); }

void QuoteServer::Start() {
  if (thread_.joinable()) throw std::logic_error("quote server already started");
  const Listening listening = ListenOnLoopback(options_.address, options_.port);
  port_ = listening.port;
  listen_fd_ = listening.fd;
  stop_ = false;
  thread_ = std::thread(&QuoteServer::Run, this);
}

void QuoteServer::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  wake_.Signal();
  thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  std::list<std::unique_ptr<Connection>> live;
  {
    const std::lock_guard lock(mu_);
    live.swap(live_);
  }
  for (const auto& connection : live) connection->wake.Signal();
  for (const auto& connection : live) connection->thread.join();
}

void QuoteServer::Run() {
  const Interrupted stopping = [this] { return stop_.load(); };
  while (!stop_) {
    if (WaitReadable(listen_fd_, wake_, stopping) != IoResult::kDone) return;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (AcceptFailureIsPassing(errno)) continue;
      return;
    }
    ReapFinished();
    auto connection = std::make_unique<Connection>(fd, market_, factory_);
    Connection& started = *connection;
    {
      const std::lock_guard lock(mu_);
      ++connections_;
      client_addresses_.push_back(DottedAddress(peer));
      live_.push_back(std::move(connection));
    }
    // Only this thread and Stop(), after joining this one, touch `thread`.
    started.thread = std::thread(&QuoteServer::Serve, this, std::ref(started));
  }
}

void QuoteServer::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    const std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) finished.splice(finished.end(), live_, it);
      it = next;
    }
  }
  for (const auto& connection : finished) connection->thread.join();
}

void QuoteServer::Serve(Connection& connection) {
  const Interrupted interrupted = [this, &connection] {
    const std::lock_guard lock(mu_);
    return stop_ || connection.drop;
  };
  for (;;) {
    wire::SessionHeaderBytes request{};
    if (ReadExactly(connection.fd, request, connection.wake, interrupted) != IoResult::kDone) break;
    const Outgoing out = Answer(request, connection);
    if (WriteAll(connection.fd, out.bytes, connection.wake, interrupted) != IoResult::kDone) break;
    if (out.after == Outgoing::After::kStall)
      WaitForClose(connection.fd, connection.wake, interrupted);
    if (out.after != Outgoing::After::kNext) break;
  }
  close(connection.fd);
  const std::lock_guard lock(mu_);
  connection.fd = -1;
  connection.logged_in = false;
  connection.finished = true;
}

QuoteServer::Outgoing QuoteServer::Answer(const wire::SessionHeaderBytes& bytes,
                                          Connection& connection) {
  const std::lock_guard lock(mu_);
  requests_.push_back(bytes);
  requests_cv_.notify_all();
  ++connection.requests;
  const SessionHeader request = *wire::ReadSessionHeader(bytes);
  // A peer that does not speak the protocol is dropped unanswered.
  if (request.magic != wire::kSessionMagic) return {{}, Outgoing::After::kClose};
  if (const auto refusal = Refused(bytes, connection)) {
    platform::Log(options_.refusal_log, "quote-sim",
                  "request " + std::to_string(connection.requests) + " refused: " + refusal->field +
                      " " + refusal->value);
    return {{}, Outgoing::After::kClose};
  }

  const Reply reply = NextReply(request, connection);
  // A login result carries its own Status; data replies go out with 1.
  const bool login_result = request.req_type == wire::RT_LOGIN || !connection.logged_in;
  const std::int8_t status = login_result ? reply.header.status : wire::kLoginAccepted;
  const Misbehaviour misbehave = TakeMisbehaviour(reply.misbehave);
  const Framing framed = Frame(reply, request, status, misbehave);
  connection.sent_progress_max = framed.header.progress_max;
  connection.sent_progress_pos = framed.header.progress_pos;
  return OnTheWire(framed.header, framed.payload, misbehave);
}

std::optional<Refusal> QuoteServer::Refused(const wire::SessionHeaderBytes& bytes,
                                            const Connection& connection) const {
  const RequestContext context{connection.requests, client_address_, connection.sent_progress_max,
                               connection.sent_progress_pos};
  return CheckRequest(bytes, context, options_.checks);
}

bool QuoteServer::UserLoggedInElsewhere(const std::string& user_no,
                                        const Connection& connection) const {
  return std::any_of(live_.begin(), live_.end(), [&](const auto& other) {
    return other.get() != &connection && other->logged_in && other->user_no == user_no;
  });
}

Reply QuoteServer::NextReply(const SessionHeader& request, Connection& connection) {
  if (request.req_type == wire::RT_LOGIN) {
    Reply reply = options_.one_login_per_user && UserLoggedInElsewhere(request.user_no, connection)
                      ? LoginResult(wire::kLoginUserInUse)
                      : LoginReply(request);
    connection.logged_in = reply.header.status == wire::kLoginAccepted;
    connection.user_no = request.user_no;
    return reply;
  }
  if (!connection.logged_in) return LoginResult(wire::kLoginRefused);
  connection.feed.Observe(request, connection.requests);
  if (script_.empty()) return repeat_ ? *repeat_ : connection.feed.Answer(request);
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

QuoteServer::Outgoing QuoteServer::OnTheWire(const SessionHeader& header,
                                             const std::vector<std::uint8_t>& payload,
                                             Misbehaviour misbehave) {
  if (misbehave == Misbehaviour::kStall) return {{}, Outgoing::After::kStall};
  const wire::SessionHeaderBytes header_bytes = wire::WriteSessionHeader(header);
  Outgoing out;
  std::size_t header_part = header_bytes.size();
  std::size_t payload_part = payload.size();
  if (misbehave == Misbehaviour::kDropMidPayload) {
    if (payload.empty()) header_part /= 2;
    payload_part /= 2;
    out.after = Outgoing::After::kClose;
  }
  out.bytes.assign(header_bytes.begin(),
                   header_bytes.begin() + static_cast<std::ptrdiff_t>(header_part));
  out.bytes.insert(out.bytes.end(), payload.begin(),
                   payload.begin() + static_cast<std::ptrdiff_t>(payload_part));
  return out;
}

Reply QuoteServer::LoginReply(const SessionHeader& request) {
  if (!login_script_.empty()) {
    Reply scripted = std::move(login_script_.front());
    login_script_.pop_front();
    return scripted;
  }
  return LoginResult(CredentialsPass(request) ? login_status_ : wire::kLoginBadPassword);
}

// A login reply never carries a payload; its Stamp is a session stamp.
Reply QuoteServer::LoginResult(std::int8_t status) {
  Reply reply;
  reply.header.status = status;
  reply.header.stamp = ++login_stamp_;
  reply.header.req_type = wire::RT_LOGIN;
  reply.header.progress_max = wire::kProgressNone;
  return reply;
}

bool QuoteServer::CredentialsPass(const SessionHeader& request) const {
  if (options_.user_no.empty()) return true;
  const std::string_view user = options_.user_no;
  const std::string_view password = options_.password;
  return request.user_no == user.substr(0, wire::kUserNoChars) &&
         request.password == password.substr(0, wire::kPasswordChars);
}

Misbehaviour QuoteServer::TakeMisbehaviour(Misbehaviour own) {
  const Misbehaviour next = std::exchange(next_misbehaviour_, Misbehaviour::kNone);
  return next != Misbehaviour::kNone ? next : own;
}

void QuoteServer::SetLoginStatus(std::int8_t status) {
  const std::lock_guard lock(mu_);
  login_status_ = status;
}

void QuoteServer::SetStamp(std::uint32_t stamp_ms) {
  const std::lock_guard lock(mu_);
  factory_.set_stamp(stamp_ms);
}

void QuoteServer::Enqueue(Reply reply) {
  const std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void QuoteServer::RepeatReply(Reply reply) {
  const std::lock_guard lock(mu_);
  repeat_ = std::move(reply);
}

void QuoteServer::EnqueueLogin(Reply reply) {
  const std::lock_guard lock(mu_);
  login_script_.push_back(std::move(reply));
}

void QuoteServer::MisbehaveNext(Misbehaviour misbehaviour) {
  const std::lock_guard lock(mu_);
  next_misbehaviour_ = misbehaviour;
}

void QuoteServer::CloseConnection() {
  const std::lock_guard lock(mu_);
  for (const auto& connection : live_) {
    if (connection->finished) continue;
    connection->drop = true;
    connection->wake.Signal();
  }
}

std::vector<wire::SessionHeaderBytes> QuoteServer::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

bool QuoteServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return requests_cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

int QuoteServer::ConnectionCount() const {
  const std::lock_guard lock(mu_);
  return connections_;
}

std::vector<std::string> QuoteServer::ClientAddresses() const {
  const std::lock_guard lock(mu_);
  return client_addresses_;
}

StockRef QuoteServer::StockOf(std::string_view market_code) const {
  const auto stock = ParseStockRef(market_code);
  if (!stock) throw std::invalid_argument("not a market code: " + std::string(market_code));
  return *stock;
}

Reply QuoteServer::QuoteReply(std::size_t records) {
  const std::lock_guard lock(mu_);
  return factory_.QuoteRecords(records);
}

Reply QuoteServer::DailyBarsReply(std::string_view market_code, int days) {
  const StockRef stock = StockOf(market_code);
  const std::lock_guard lock(mu_);
  return factory_.DailyBars({&stock, 1}, days);
}

Reply QuoteServer::MinuteReply(std::string_view market_code) {
  const StockRef stock = StockOf(market_code);
  const std::lock_guard lock(mu_);
  return factory_.Minutes({&stock, 1});
}

Reply QuoteServer::ExRightsReply(std::string_view market_code) {
  const StockRef stock = StockOf(market_code);
  const std::lock_guard lock(mu_);
  return factory_.ExRights({&stock, 1});
}

Reply QuoteServer::NewsReply(std::string_view title, std::string_view text,
                             std::int32_t attribute) {
  const std::lock_guard lock(mu_);
  return factory_.News(title, text, attribute);
}

Reply QuoteServer::TickReply(std::string_view market_code, int ticks) {
  const StockRef stock = StockOf(market_code);
  const std::lock_guard lock(mu_);
  return factory_.Ticks(stock, ticks, 0);
}

Reply QuoteServer::FiveMinuteReply(std::string_view market_code, int bars) {
  const StockRef stock = StockOf(market_code);
  const std::lock_guard lock(mu_);
  return factory_.FiveMinutes(stock, bars);
}

Reply QuoteServer::PushedFileReply(std::uint8_t action, std::uint8_t target, std::uint8_t folder,
                                   std::string_view folder_path, std::string_view file_name,
                                   std::span<const std::uint8_t> data) {
  const std::lock_guard lock(mu_);
  return factory_.PushedFile(action, target, folder, folder_path, file_name, data);
}

Reply QuoteServer::YmFileReply(std::string_view file_name, std::span<const std::uint8_t> content) {
  const std::vector<std::uint8_t> file = install::PackReceived(content, install::DefaultLayout());
  // Action 1 stores the file; the target puts it in the data root's Data folder.
  return PushedFileReply(1, wire::kTargetDataFolderA, 0, "", file_name, file);
}

Reply QuoteServer::WebNoticeReply(std::int32_t notice_id, std::string_view url) {
  const std::lock_guard lock(mu_);
  return factory_.WebNotice(notice_id, url);
}

std::vector<std::uint8_t> QuoteServer::SignedProgram(
    std::string_view script_text, const std::array<std::uint8_t, 64>& secret_key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(script_text.data());
  return platform::SignBytes({bytes, script_text.size()}, secret_key,
                             platform::SignedPurpose::kPushedProgram,
                             platform::RunningProgramVersion());
}

std::vector<std::uint8_t> QuoteServer::SignedUpdate(std::span<const std::uint8_t> installer,
                                                    const std::array<std::uint8_t, 64>& secret_key,
                                                    std::uint32_t version) {
  return platform::SignBytes(installer, secret_key, platform::SignedPurpose::kProgramUpdate,
                             version);
}

}  // namespace tovik::quotesim
