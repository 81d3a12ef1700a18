#include "session/session_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "metrics/metrics.h"
#include "platform/code_signature.h"
#include "platform/log.h"
#include "platform/peer_files.h"
#include "platform/peer_path.h"
#include "settings/settings_catalogue.h"
#include "wire/encodings.h"
#include "wire/market_blocks.h"
#include "wire/web_notice.h"

namespace tovik::session {

namespace {

using wire::SessionHeader;

constexpr std::uint16_t kDefaultPort = 3743;
constexpr std::uint32_t kStartRequestsWatchdogMs = 600'000;
constexpr std::uint32_t kRunningWatchdogMs = 120'000;
constexpr std::uint32_t kReconnectIntervalMs = 10'000;
constexpr std::uint32_t kOtherServerReconnectMs = 1'800;
constexpr std::uint64_t kIdleAfterMs = 30'000;
constexpr std::uint64_t kSupplementEndGraceMs = 4'000;
constexpr std::uint32_t kMaxPollDelayMs = 8'000;

constexpr std::string_view kQuotesName = "行情数据";
constexpr std::string_view kExRightsName = "除权数据";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A received program is made runnable when it looks like one (an ELF image
// or a script); documents are left for the desktop to open.
void MarkRunnableIfProgram(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  const bool elf =
      in.gcount() == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  const bool script = in.gcount() >= 2 && head[0] == '#' && head[1] == '!';
  if (!elf && !script) return;
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add, ignored);
}

// Message texts wait in the temp folder, named after the time they came
// (14 digits) and their own name, until the notice view takes them. A server
// pushing one after another must not fill the disk: the newest few stay.
constexpr std::size_t kMessageCopiesKept = 5;

bool IsMessageCopyName(const std::string& name) {
  constexpr std::size_t kStampDigits = 14;
  if (name.size() <= kStampDigits) return false;
  return std::all_of(name.begin(), name.begin() + kStampDigits,
                     [](char c) { return c >= '0' && c <= '9'; });
}

void DropOldMessageCopies(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> copies;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    if (entry.is_regular_file(error) && IsMessageCopyName(entry.path().filename().string())) {
      copies.push_back(entry.path());
    }
  }
  if (copies.size() <= kMessageCopiesKept) return;
  std::sort(copies.begin(), copies.end());  // the time stamp leads: oldest first
  for (std::size_t i = 0; i + kMessageCopiesKept < copies.size(); ++i) {
    std::filesystem::remove(copies[i], error);
  }
}

// The session's health figures (metrics::Process()), registered once.
struct SessionMetrics {
  metrics::Registry& r = metrics::Process();
  metrics::Counter& connects_ok = r.AddCounter(
      "tovik_session_connects_total", "Connection attempts to quote servers.", {{"result", "ok"}});
  metrics::Counter& connects_failed =
      r.AddCounter("tovik_session_connects_total", "", {{"result", "failed"}});
  metrics::Histogram& connect_time = r.AddHistogram(
      "tovik_session_connect_seconds", "Time to connect (proxy included), success or not.");
  metrics::Histogram& reply_latency = r.AddHistogram("tovik_session_reply_latency_seconds",
                                                     "Request written to the reply's header read.");
  metrics::Histogram& unpack_time =
      r.AddHistogram("tovik_session_unpack_seconds", "Unpacking a reply's packed block.");

  metrics::Counter& Login(std::int8_t status) {
    const char* result = "other";
    if (status == wire::kLoginAccepted) result = "accepted";
    if (status == wire::kLoginUserInUse) result = "user_in_use";
    if (status == wire::kLoginBadPassword) result = "bad_password";
    if (status == wire::kLoginNotRegistered) result = "not_registered";
    if (status == wire::kLoginRefused) result = "refused";
    if (status == wire::kLoginGoElsewhere) result = "go_elsewhere";
    return r.AddCounter("tovik_session_logins_total", "Login replies by result.",
                        {{"result", result}});
  }
  // One counter per reply kind, looked up without a lock or an allocation.
  metrics::Counter& Reply(std::uint32_t req_type) {
    for (const auto& [type, counter] : replies) {
      if (type == req_type) return *counter;
    }
    return *replies.back().second;
  }
  const std::array<std::pair<std::uint32_t, metrics::Counter*>, 14> replies = {{
      {wire::RT_LOGIN, ReplyCounter("login")},
      {wire::RT_CODETABLE, ReplyCounter("codetable")},
      {wire::RT_QUOTES, ReplyCounter("quotes")},
      {wire::RT_FILE, ReplyCounter("file")},
      {wire::RT_NEWS, ReplyCounter("news")},
      {wire::RT_MINUTE, ReplyCounter("minute")},
      {wire::RT_DAILY, ReplyCounter("daily")},
      {wire::RT_F10, ReplyCounter("f10")},
      {wire::RT_INFOMINE, ReplyCounter("infomine")},
      {wire::RT_EXRIGHTS, ReplyCounter("exrights")},
      {wire::RT_TICKS, ReplyCounter("ticks")},
      {wire::RT_FIVEMIN, ReplyCounter("fivemin")},
      {wire::RT_WEBNOTICE, ReplyCounter("webnotice")},
      {0, ReplyCounter("other")},
  }};

 private:
  metrics::Counter* ReplyCounter(const char* kind) {
    return &r.AddCounter("tovik_session_replies_total", "Replies by kind.", {{"kind", kind}});
  }
};

SessionMetrics& Metrics() {
  static SessionMetrics metrics;
  return metrics;
}

}  // namespace

ReceiveBuffers::ReceiveBuffers()
    : wire(wire::kReceiveBufferSize), unpacked(wire::kReceiveBufferSize) {}

SessionWorker::SessionWorker(WorkerDeps deps) : d_(std::move(deps)) {}

void DisconnectSession(SharedState& state, QuoteConnection& connection) {
  state.session_active = false;
  connection.Disconnect();
}

bool SessionWorker::Running() const { return !d_.state.shutting_down && d_.state.session_active; }

void SessionWorker::Post(std::function<void()> work) { d_.loop.Post(std::move(work)); }

void SessionWorker::ShowStatus(std::string text, int panel) {
  SessionWindow& window = d_.window;
  Post([&window, text = std::move(text), panel] { window.ShowStatus(text, panel); });
}

void SessionWorker::SetTimer(SessionTimer timer, bool enabled) {
  SessionWindow& window = d_.window;
  Post([&window, timer, enabled] { window.TimerOf(timer).SetEnabled(enabled); });
}

void SessionWorker::RestartTimer(SessionTimer timer, std::uint32_t interval_ms) {
  SessionWindow& window = d_.window;
  Post([&window, timer, interval_ms] {
    platform::Timer& t = window.TimerOf(timer);
    t.SetEnabled(false);
    t.SetInterval(interval_ms);
    t.SetEnabled(true);
  });
}

std::string SessionWorker::ServerNumber() const {
  return std::to_string(controls_.server_index + 1);
}

std::string SessionWorker::LongTimeText() const {
  const platform::DateTimeParts p = platform::DecodeDateTime(d_.now());
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return text;
}

void SessionWorker::Run() {
  if (d_.state.setup_mode) return;
  // A failure ends the session quietly for the user (the supervisor starts
  // the next one); the log keeps what it was.
  try {
    RunSession();
  } catch (const ConnectionError& error) {
    platform::LogFault("session", "connection to " + peer_ + ": " + error.what());
  } catch (...) {
    platform::LogCaught("session", "the session with " + peer_);
  }
  platform::RunAbsorbing("session", "ending the session", [this] { End(); });
}

void SessionWorker::RunSession() {
  d_.state.server_pinned = false;
  d_.state.force_server_switch = false;
  if (d_.connection.Connected()) d_.connection.Disconnect();  // (the beep is silent here)

  SessionWindow& window = d_.window;
  Post([&window] { window.ShowSessionStarting(); });
  ShowStatus("搜索主站...", 0);
  for (int panel = 1; panel <= 4; ++panel) ShowStatus("", panel);
  last_session_text_.clear();
  d_.clock.SleepMs(100);

  controls_ = d_.loop.CallFor([&window] { return window.ReadControls(); });
  ShowStatus("连接... " + ServerNumber(), 0);
  Post([&window] { window.TimerOf(SessionTimer::kAutoReCnt).SetInterval(kReconnectIntervalMs); });
  d_.state.suppress_status_text = false;
  d_.state.user_disconnected = false;

  Connect();
}

void SessionWorker::Connect() {
  std::string host = controls_.server_text;
  std::uint16_t port = kDefaultPort;
  SessionHooks& hooks = d_.hooks;
  SessionWindow& window = d_.window;
  const int index = controls_.server_index;
  d_.loop.CallFor([&] { hooks.GetHost_Port(index, host, port); });
  const ProxySettings proxy = d_.loop.CallFor([&window] { return window.ApplyProxySettings(); });
  d_.connection.SetTarget(host, port);
  d_.connection.SetProxy(proxy);
  peer_ = host + ":" + std::to_string(port);
  SetTimer(SessionTimer::kAutoReCnt, true);

  d_.state.session_active = true;
  request_counter_ = 0;
  reply_counter_ = 0;
  d_.state.supplement_active = false;

  header_ = SessionHeader{};
  want_f10_ = (controls_.auto_f10 && WantF10AtStart()) ? 1 : 0;
  want_init_ = 1;
  want_minute_ = controls_.auto_fsx ? 1 : 0;

  last_data_reply_ms_ = d_.clock.NowMs();
  minute_quote_count_ = 0;
  last_panel3_minute_ = 0;
  panel3_text_.clear();
  Post([&hooks] { hooks.ClearPendingWebNotice(); });

  // The program began to exit while this worker was getting ready.
  if (d_.state.shutting_down) return;
  const auto connect_start = std::chrono::steady_clock::now();
  const bool connected = d_.connection.Connect();
  Metrics().connect_time.Observe(std::chrono::steady_clock::now() - connect_start);
  (connected ? Metrics().connects_ok : Metrics().connects_failed).Add();
  if (!connected) {
    Post([&window] { window.DisConnectedStatus(); });
    ShowStatus("连接失败！ " + ServerNumber(), 0);
    d_.clock.SleepMs(500);
    return;
  }
  SetTimer(SessionTimer::kP110CS, true);
  ShowStatus("验证身份", 0);
  d_.state.connect_attempts = 0;
  Cycle();
}

bool SessionWorker::WantF10AtStart() const {
  const auto setting = settings::PackageLastF10Update(d_.state.CurrentPackageName());
  const std::int64_t last = d_.settings.ReadSettingInteger(setting);
  const std::int64_t now = wire::ToUnixSeconds(8, d_.now());
  // A stored time in the future counts as less than eight hours ago.
  return now - last >= settings::kF10UpdateSpacingSeconds;
}

void SessionWorker::Cycle() {
  while (d_.connection.Connected() && Running()) {
    ++request_counter_;
    ++reply_counter_;
    last_session_text_.clear();
    cycle_minute_ = platform::DecodeDateTime(d_.now()).minute;
    SessionWindow& window = d_.window;
    controls_ = d_.loop.CallFor([&window] { return window.ReadControls(); });

    const SessionHeader request = BuildRequest();
    RestartTimer(SessionTimer::kAutoDCntCnt,
                 request_counter_ <= 3 ? kStartRequestsWatchdogMs : kRunningWatchdogMs);
    if (!Running()) return;
    SessionHeader sent = request;
    if (request_counter_ == 1) sent.sequence = wire::IpTextToInt(d_.local_ip_text());
    const wire::SessionHeaderBytes out = wire::WriteSessionHeader(sent);
    d_.connection.WriteAll(out);
    const auto request_sent = std::chrono::steady_clock::now();
    d_.hooks.RequestWritten(out);

    if (!Running()) return;
    wire::SessionHeaderBytes in;
    d_.connection.ReadExact(in);
    Metrics().reply_latency.Observe(std::chrono::steady_clock::now() - request_sent);
    d_.hooks.ReplyHeaderRead(in);
    d_.hooks.TCPClientWork(in.size(), d_.clock.NowMs());
    header_ = *wire::ReadSessionHeader(in);
    if (!wire::IsValidReply(header_) || !Running()) return;
    Metrics().Reply(header_.req_type).Add();

    Next next;
    if (request_counter_ == 1 || header_.req_type == wire::RT_LOGIN) {
      next = LoginResult(header_);
    } else {
      next = DataReply(sent, header_);
      if (next == Next::kContinue) {
        ShowStatus(panel3_text_, 3);
        ShowStatus(header_.sequence % 2 == 1 ? "☆" : "★", 1);
      }
    }
    if (next == Next::kLeave) return;
    if (next == Next::kContinue) WaitForNextCycle();
  }
}

SessionHeader SessionWorker::BuildRequest() {
  SessionHeader h;
  h.magic = wire::kSessionMagic;
  h.stamp = 0;
  h.status = 1;
  h.want_f10 = want_f10_;
  h.want_init = want_init_;
  h.want_minute = want_minute_;
  h.sequence = request_counter_;
  h.req_type = wire::GetReqType(request_counter_);
  h.data_type = 0;
  h.data_len = 0;
  h.user_no = controls_.user_no;
  h.password = controls_.password;
  h.text_arg.clear();
  h.req_state = d_.state.supplement_active ? 1 : 0;
  h.raw = 0;
  h.kind = static_cast<std::uint8_t>(controls_.kind_index);
  h.amount = AmountFor(h.kind);
  if (h.req_state == 0) {
    h.progress_max = wire::kProgressIdle;
    h.progress_pos = 0;
  } else {
    h.progress_max = header_.progress_max;
    h.progress_pos = header_.progress_pos;
  }

  const std::string package = d_.state.CurrentPackageName();
  switch (request_counter_) {
    case 1:
      h.text_arg = wire::VersionText(d_.state.auto_news_minute);
      h.req_state = d_.os_code();
      h.data_len = static_cast<std::uint32_t>(d_.state.edition_code.load());
      break;
    case 2: {
      h.data_type = controls_.dm1a0001 ? 1 : 0;
      const std::int32_t stored =
          d_.settings.ReadSettingInteger(settings::PackageSessionCounter(package));
      const auto low_bits = static_cast<std::uint16_t>(stored & 0xFFFF);
      h.progress_max = low_bits;
      d_.state.SetSessionCounter({package, low_bits + 1});
      h.user_no = package.substr(0, wire::kUserNoChars);
      break;
    }
    case 6:
      if (controls_.auto_pwr) {
        h.kind = wire::kKindExRights;
        h.amount = 0;
        h.req_state = 1;
      }
      break;
    case 10:
      if (controls_.auto_pwr && !d_.state.YmPackageFolder().empty()) {
        h.kind = wire::kKindYmExRightsFile;
        h.amount = 0;
        h.req_state = 1;
      }
      break;
    case 12:
      if (controls_.auto_fin && !d_.state.YmPackageFolder().empty()) {
        h.kind = wire::kKindYmFinanceFile;
        h.amount = 0;
        h.req_state = 1;
      }
      break;
    default: break;
  }
  if (request_counter_ >= 4) {
    if (auto one = d_.state.TakeOneStock()) {
      h.text_arg = Upper(one->code);
      h.req_state = 1;
      h.kind = one->kind;
      // The amount belongs to the kind that goes out: a tick request counts
      // days back from today, never the page's amount item.
      h.amount = AmountFor(h.kind);
    }
  }
  return h;
}

std::uint8_t SessionWorker::AmountFor(std::uint8_t kind) const {
  if (kind == wire::kKindTicks) return d_.state.tick_days_back.load();
  return static_cast<std::uint8_t>(controls_.amount_index);
}

SessionWorker::Next SessionWorker::LoginResult(const SessionHeader& reply) {
  Metrics().Login(reply.status).Add();
  SessionWindow& window = d_.window;
  if (reply.status == wire::kLoginAccepted) {
    Post([&window] {
      window.TimerOf(SessionTimer::kDelay).SetEnabled(false);
      window.ConnectedStatus();
    });
    ShowStatus("☆", 1);
    d_.clock.SleepMs(1000);
    if (!d_.state.window_wanted && !d_.state.test_mode) {
      d_.clock.SleepMs(800);
      Post([&window] { window.HideWindow(); });
    }
    ShowStatus("初始化数据 沪市...", 2);
    if (controls_.auto_fin) SetTimer(SessionTimer::kXZFin, true);
    return Next::kContinueAtOnce;
  }

  last_session_text_ = "无法登陆服务器！";
  auto stop_reconnecting = [this] {
    SetTimer(SessionTimer::kAutoReCnt, false);
    SetTimer(SessionTimer::kAutoDCntCnt, false);
    SetTimer(SessionTimer::kShow, true);
  };
  switch (reply.status) {
    case wire::kLoginUserInUse:
      last_session_text_ = "连接失败:另一相同用户号正在使用！";
      stop_reconnecting();
      ShowStatus("未连接 " + ServerNumber(), 0);
      ShowStatus(last_session_text_, 2);
      d_.loop.CallFor([&window] { window.ShowUserInUseMessage(); });
      break;
    case wire::kLoginBadPassword:
      last_session_text_ = "用户号或者密码错误！      ";
      stop_reconnecting();
      break;
    case wire::kLoginNotRegistered:
      last_session_text_ = "该用户号尚未注册！     ";
      stop_reconnecting();
      break;
    case wire::kLoginRefused:
      last_session_text_ = "无法登陆服务器！      ";
      stop_reconnecting();
      break;
    case wire::kLoginGoElsewhere:
      last_session_text_ = "QZQH";
      d_.state.force_server_switch = true;
      RestartTimer(SessionTimer::kAutoReCnt, kOtherServerReconnectMs);
      SetTimer(SessionTimer::kAutoDCntCnt, false);
      break;
    default: break;
  }
  ShowStatus(last_session_text_, 2);
  return Next::kLeave;
}

SessionWorker::Next SessionWorker::DataReply(const SessionHeader& request,
                                             const SessionHeader& reply) {
  SessionWindow& window = d_.window;
  if (request_counter_ == 3) ShowStatus("", 2);
  if (reply.data_len > 0 && request_counter_ > 1) {
    Post([&window] {
      platform::Timer& delay = window.TimerOf(SessionTimer::kDelay);
      if (!delay.Enabled()) delay.SetEnabled(true);
    });
  }
  if (request.want_f10 == 1 && reply.want_f10 == 0) {
    d_.settings.WriteSettingInteger(settings::PackageLastF10Update(d_.state.CurrentPackageName()),
                                    wire::ToUnixSeconds(8, d_.now()));
  }
  want_f10_ = reply.want_f10;
  want_init_ = reply.want_init;
  want_minute_ = reply.want_minute;
  d_.state.poll_delay_ms = reply.stamp;

  if (reply.req_state == 2) {
    const std::uint64_t now = d_.clock.NowMs();
    const std::uint64_t start = d_.state.supplement_start_tick;
    const std::uint64_t apart = now > start ? now - start : start - now;
    if (apart > kSupplementEndGraceMs) Post([&hooks = d_.hooks] { hooks.Label_TZXZClick(); });
  }
  if (controls_.supplement_running && reply.progress_max < wire::kProgressNone) {
    const int max = reply.progress_max;
    const bool working = reply.req_state == 1;
    const int position = reply.progress_pos;
    Post([&window, max, working, position] {
      window.SetGaugeMax(max);
      if (working) window.SetGaugePosition(position);
    });
  }
  if (!Running()) return Next::kLeave;

  std::int32_t record_count = 0;
  std::size_t unpacked_size = 0;
  if (reply.data_len >= wire::kReceiveBufferSize) return Next::kLeave;
  if (reply.data_len > 0) {
    unpacked_size = ReadPayload(reply);
    if (!Running()) return Next::kLeave;
    if (unpacked_size > 0) record_count = Dispatch(reply, unpacked_size);
  }
  if (record_count > 1) record_count -= 1;
  ShowDataActivity(reply, record_count, unpacked_size);
  return Next::kContinue;
}

std::size_t SessionWorker::ReadPayload(const SessionHeader& reply) {
  if (reply.req_type == wire::RT_FILE) {
    RestartTimer(SessionTimer::kAutoDCntCnt, kStartRequestsWatchdogMs);
  }
  ReceiveBuffers& b = d_.buffers;
  const std::span<std::uint8_t> payload(b.wire.data(), reply.data_len);
  d_.connection.ReadExact(payload);
  d_.hooks.ReplyPayloadRead(payload);
  d_.hooks.TCPClientWork(payload.size(), d_.clock.NowMs());
  if (!Running()) return 0;
  std::size_t unpacked_size;
  if (reply.raw == 0) {
    const metrics::ScopedTimer timing(Metrics().unpack_time);
    unpacked_size = b.unpacker.Unpack(payload, b.unpacked);
  } else {
    std::copy(payload.begin(), payload.end(), b.unpacked.begin());
    unpacked_size = payload.size();
  }
  if (reply.req_type == wire::RT_WEBNOTICE) TakeWebNotice(unpacked_size);
  return unpacked_size;
}

void SessionWorker::TakeWebNotice(std::size_t unpacked_size) {
  const auto notice = wire::ParseWebNotice(wire::Bytes(d_.buffers.unpacked.data(), unpacked_size));
  if (!notice) return;
  if (!wire::IsNewNotice(*notice, d_.settings.ReadSettingInteger(settings::kLsid))) return;
  d_.settings.WriteSettingInteger(settings::kLsid, notice->notice_id);
  SessionHooks& hooks = d_.hooks;
  SessionWindow& window = d_.window;
  Post([&hooks, &window, url = notice->url] {
    hooks.SetPendingWebNotice(url);
    window.TimerOf(SessionTimer::kWebMsg).SetEnabled(true);
  });
}

std::int32_t SessionWorker::Dispatch(const SessionHeader& reply, std::size_t unpacked_size) {
  if (reply.req_type == wire::RT_FILE) {
    PushedFile(unpacked_size);
    return 0;
  }
  const wire::Bytes block(d_.buffers.unpacked.data(), unpacked_size);
  d_.hooks.SendData2TovikDLL(block, reply.data_type, reply.sequence);
  if (!wire::IsMarketDataCode(reply.data_type)) return 0;

  SetTimer(SessionTimer::kDelay, false);
  // A block whose counts claim more than it holds was dropped by the relay:
  // the status panels do not count what no client received.
  if (wire::FrameOfBlock(reply.data_type, block).status != wire::FrameStatus::kOk) return 0;
  const std::int32_t record_count = wire::BlockRecordCount(reply.data_type, block);
  // The file-data header's data pointer is left as it came: a 32-bit field
  // cannot hold an address here, and every reader points it at byte 288 of
  // its own copy.
  if (reply.data_type == wire::RCV_FILEDATA && !d_.state.shutting_down && record_count > 0 &&
      reply.req_type != wire::RT_EXRIGHTS && wire::IsNewsText(block)) {
    d_.hooks.News2todayNews(block);
  }
  return record_count;
}

void SessionWorker::ShowDataActivity(const SessionHeader& reply, std::int32_t record_count,
                                     std::size_t unpacked_size) {
  const std::uint64_t now = d_.clock.NowMs();
  if (record_count < 1 || unpacked_size < 1) {
    if (now - last_data_reply_ms_ > kIdleAfterMs) {
      for (int panel = 1; panel <= 3; ++panel) ShowStatus("", panel);
      ShowStatus("空闲", 4);
      panel3_text_.clear();
    }
    return;
  }
  last_data_reply_ms_ = now;
  const std::string_view name = wire::GetDatModeS(reply.req_type);
  if (name == kQuotesName) minute_quote_count_ += record_count;
  if (cycle_minute_ != last_panel3_minute_) {
    panel3_text_ = "CHG:" + std::to_string(minute_quote_count_) + "   ";
    last_panel3_minute_ = cycle_minute_;
    minute_quote_count_ = 0;
  }
  ShowStatus(LongTimeText() + " 收到 " + std::string(name) + " " + std::to_string(reply_counter_) +
                 "      ",
             2);
  if (name == kExRightsName) Post([&hooks = d_.hooks] { hooks.Label_TZXZClick(); });
}

void SessionWorker::PushedFile(std::size_t unpacked_size) {
  const auto parsed = wire::ParseFileRecord(wire::Bytes(d_.buffers.unpacked.data(), unpacked_size));
  if (!parsed.record) return;
  const wire::FileRecord& record = *parsed.record;
  SetTimer(SessionTimer::kDelay, false);
  last_data_reply_ms_ = d_.clock.NowMs();

  const SessionFolders& f = d_.folders;
  wire::PushFolders folders{
      f.data_root, f.windows, f.system, f.package,
      [&home = f.home](std::string_view peer) { return platform::MapPeerPath(peer, home); }};
  bool store = wire::ActionStores(record.action);
  // An info-mine note goes to the temp folder whatever folder it names, so
  // it is taken before the folder is looked at.
  if (wire::IsInfoNote(record)) {
    store = false;
    if (controls_.add_zentaq_info) {
      ShowStatus(LongTimeText() + " 收到信息地雷资料 " + std::to_string(reply_counter_), 2);
      const auto staged = f.data_root / "temp" / record.file_name;
      if (StorePeerFile(staged, record.data)) d_.hooks.DoInfoFile(staged);
    } else {
      ShowStatus(LongTimeText() + " 收到新闻公告 " + std::to_string(reply_counter_), 2);
    }
  }
  const auto path = wire::PushedFilePath(record, folders);
  // A folder of the server's that does not map to a local folder (a ".."
  // in it, a network share) is refused like a bad file name.
  if (!path) return;
  // Only a file this session stored is run or deleted after storing; an
  // older file that happens to be at the path is left alone. Actions that
  // never store (7 and up) run the file already there, as meant.
  const bool stored = store && StorePeerFile(*path, record.data);
  const bool may_touch = stored || !wire::ActionStores(record.action);
  if (wire::ActionRuns(record.action) && may_touch) RunPushedFile(*path, wire::IsUpdate(record));
  if (record.action == 2 && record.target == wire::kTargetMessage && stored) {
    KeepMessageCopy(record);
  }
  if (wire::ActionDeletesAfter(record.action) && stored) {
    d_.clock.SleepMs(1000);
    platform::RunAbsorbing("session", "deleting a pushed file",
                           [&] { platform::RemovePeerFile(PeerAreaOf(*path), *path); });
  }
}

platform::PeerFileArea SessionWorker::PeerAreaOf(const std::filesystem::path& path) const {
  // The most specific of the folders a server may write into: a link the
  // user made for a drive folder or a package folder is theirs to make.
  const SessionFolders& f = d_.folders;
  std::vector<std::filesystem::path> bases{f.data_root, f.windows};
  if (!f.package.empty()) bases.push_back(f.package);
  const std::filesystem::path drives = f.home / "drives";
  const std::filesystem::path below_drives = path.lexically_relative(drives);
  if (!below_drives.empty() && *below_drives.begin() != "..") {
    bases.push_back(drives / *below_drives.begin());
  }
  std::filesystem::path best;
  for (const auto& base : bases) {
    const auto relative = path.lexically_relative(base);
    const bool below = !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    if (below && base.native().size() > best.native().size()) best = base;
  }
  return platform::PeerFileArea{best, d_.settings.state_folder()};
}

bool SessionWorker::StorePeerFile(const std::filesystem::path& path, wire::Bytes bytes) {
  const platform::PeerFileArea area = PeerAreaOf(path);
  if (area.base.empty()) {
    platform::LogFault("session",
                       "pushed file refused: no folder of the program holds " + path.string());
    return false;
  }
  // A refused path, a full or read-only folder, a folder in the file's
  // place: the file is skipped and the session goes on (a server pushing it
  // at every login must not keep the program reconnecting).
  bool stored = false;
  platform::RunAbsorbing("session", "pushed file not stored", [&] {
    platform::WritePeerFile(area, path, bytes, d_.disk);
    stored = true;
  });
  return stored;
}

void SessionWorker::KeepMessageCopy(const wire::FileRecord& record) {
  const SessionFolders& f = d_.folders;
  const auto copy = f.data_root / "temp" / (wire::StampText(d_.now()) + record.file_name);
  if (!StorePeerFile(copy, record.data)) return;
  DropOldMessageCopies(f.data_root / "temp");
  SessionHooks& hooks = d_.hooks;
  SessionWindow& window = d_.window;
  Post([&hooks, &window, copy] {
    hooks.SetPendingMessageFile(copy);
    window.TimerOf(SessionTimer::kShowMsg).SetEnabled(true);
  });
}

bool SessionWorker::VerifiedForRunning(const std::filesystem::path& path, bool is_update) const {
  const auto statement = platform::VerifySignedFile(
      path, platform::PublisherKeyOf(d_.settings.state_folder(), settings::BuiltInPublisherKey()),
      is_update ? platform::SignedPurpose::kProgramUpdate
                : platform::SignedPurpose::kPushedProgram);
  // An update only when newer than this program: an older one the
  // publisher once signed would take the program back.
  return statement && (!is_update || statement->version > platform::RunningProgramVersion());
}

void SessionWorker::RunPushedFile(const std::filesystem::path& path, bool is_update) {
  // Nothing received runs without the publisher's signature; a file that
  // fails stays as stored and the session goes on.
  if (!VerifiedForRunning(path, is_update)) return;
  MarkRunnableIfProgram(path);
  if (!is_update) {
    d_.shell.Open(path, {});
    return;
  }
  SetTimer(SessionTimer::kAutoReCnt, false);
  SetTimer(SessionTimer::kAutoDCntCnt, false);
  d_.shell.Open(path, {"AUTO"});
  d_.clock.SleepMs(500);
  Post([&hooks = d_.hooks] { hooks.LabelDCntClick(); });
}

void SessionWorker::WaitForNextCycle() {
  SharedState& s = d_.state;
  if (s.poll_delay_ms > kMaxPollDelayMs) s.poll_delay_ms = 50;
  const std::uint32_t step = s.poll_delay_ms / 10 + 1;
  const std::uint64_t start = d_.clock.NowMs();
  while (d_.clock.NowMs() - start < s.poll_delay_ms) {
    if (s.send_now || s.shutting_down || !s.session_active) return;
    d_.clock.SleepMs(step);
  }
}

void SessionWorker::End() {
  SessionHooks& hooks = d_.hooks;
  SessionWindow& window = d_.window;
  Post([&hooks] { hooks.Label_TZXZClick(); });
  // The login watchdog guards this attempt's login only: left running, it
  // would fire into the next attempt's login at a moment of its own and cut
  // it short.
  SetTimer(SessionTimer::kP110CS, false);
  if (d_.connection.Connected()) d_.connection.Disconnect();
  Post([&window] { window.DisConnectedStatus(); });
  ShowStatus(last_session_text_, 2);
  request_counter_ = 0;
  if (!d_.state.user_disconnected && d_.state.connect_attempts == 0) ++d_.state.failed_sessions;
}

}  // namespace tovik::session
