#include "session/session_protocol.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/peer_path.h"
#include "wire/encodings.h"
#include "wire/file_record.h"
#include "wire/market_blocks.h"

namespace tovik::session {

namespace {

using wire::SessionHeader;

// Room for the actions of one reply, so that a list is allocated once.
constexpr std::size_t kActionsPerReply = 12;

constexpr std::uint32_t kStartRequestsWatchdogMs = 600'000;
constexpr std::uint32_t kRunningWatchdogMs = 120'000;
constexpr std::uint32_t kReconnectIntervalMs = 10'000;
constexpr std::uint32_t kOtherServerReconnectMs = 1'800;
constexpr std::uint64_t kIdleAfterMs = 30'000;
constexpr std::uint64_t kSupplementEndGraceMs = 4'000;
// The requests after the login that set up the session, watched more loosely.
constexpr std::uint32_t kStartRequests = 3;
// From this request on, a waiting single-stock request goes out.
constexpr std::uint32_t kFirstOneStockRequest = 4;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string LongTimeText(platform::DateTime now) {
  const platform::DateTimeParts p = platform::DecodeDateTime(now);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return text;
}

TimerChange Start(SessionTimer timer) { return {timer, TimerOp::kStart, 0}; }
TimerChange Stop(SessionTimer timer) { return {timer, TimerOp::kStop, 0}; }
TimerChange Restart(SessionTimer timer, std::uint32_t interval_ms) {
  return {timer, TimerOp::kRestart, interval_ms};
}

}  // namespace

bool IsWindowAction(const Action& action) {
  return std::holds_alternative<ShowStatus>(action) ||
         std::holds_alternative<TimerChange>(action) ||
         std::holds_alternative<WindowStep>(action) || std::holds_alternative<Gauge>(action) ||
         std::holds_alternative<PendingWebNotice>(action);
}

Pace PaceOf(std::uint32_t poll_delay_ms) {
  const std::uint32_t wait = wire::ReplyDelayMs(poll_delay_ms);
  return {wait, wait / 10 + 1};
}

SessionProtocol::SessionProtocol(SessionFolders folders) : folders_(std::move(folders)) {}

std::string SessionProtocol::ServerNumber() const {
  return std::to_string(controls_.server_index + 1);
}

Actions SessionProtocol::Starting() {
  last_session_text_.clear();
  Actions out{WindowStep::kSessionStarting, ShowStatus{0, "搜索主站..."}};
  for (int panel = 1; panel <= 4; ++panel) out.emplace_back(ShowStatus{panel, ""});
  out.emplace_back(Sleep{100});
  return out;
}

Actions SessionProtocol::Connecting(const ControlSnapshot& controls) {
  controls_ = controls;
  return {ShowStatus{0, "连接... " + ServerNumber()},
          TimerChange{SessionTimer::kAutoReCnt, TimerOp::kSetInterval, kReconnectIntervalMs}};
}

Actions SessionProtocol::Begin(const SessionStart& start) {
  request_number_ = 0;
  request_ = SessionHeader{};
  reply_ = SessionHeader{};
  // A stored time in the future counts as less than eight hours ago.
  const std::int64_t now = wire::ToUnixSeconds(8, start.now);
  const bool f10_due =
      start.last_f10_update && now - *start.last_f10_update >= settings::kF10UpdateSpacingSeconds;
  want_f10_ = (controls_.auto_f10 && f10_due) ? 1 : 0;
  want_init_ = 1;
  want_minute_ = controls_.auto_fsx ? 1 : 0;
  last_data_reply_ms_ = start.now_ms;
  minute_quote_count_ = 0;
  last_panel3_minute_ = 0;
  panel3_text_.clear();
  return {Start(SessionTimer::kAutoReCnt), WindowStep::kClearPendingWebNotice};
}

Actions SessionProtocol::ConnectResult(bool connected) {
  if (!connected) {
    return {WindowStep::kDisConnectedStatus, ShowStatus{0, "连接失败！ " + ServerNumber()},
            Sleep{500}};
  }
  return {Start(SessionTimer::kP110CS), ShowStatus{0, "验证身份"}};
}

RequestNeeds SessionProtocol::NextRequestNeeds() const {
  const std::uint32_t next = request_number_ + 1;
  return {next == 1, next == 2, next >= kFirstOneStockRequest};
}

std::uint8_t SessionProtocol::AmountFor(std::uint8_t kind, std::uint8_t tick_days_back) const {
  // The amount belongs to the kind that goes out: a tick request counts days
  // back from today, never the page's amount item.
  if (kind == wire::kKindTicks) return tick_days_back;
  return static_cast<std::uint8_t>(controls_.amount_index);
}

Request SessionProtocol::NextRequest(RequestInputs in) {
  ++request_number_;
  last_session_text_.clear();
  cycle_minute_ = platform::DecodeDateTime(in.now).minute;
  controls_ = std::move(in.controls);

  Request request;
  request.actions.reserve(1);
  SessionHeader& h = request.header;
  h.magic = wire::kSessionMagic;
  h.stamp = 0;
  h.status = 1;
  h.want_f10 = want_f10_;
  h.want_init = want_init_;
  h.want_minute = want_minute_;
  h.sequence = request_number_;
  h.req_type = wire::GetReqType(request_number_);
  h.data_type = 0;
  h.data_len = 0;
  h.user_no = controls_.user_no;
  h.password = controls_.password;
  h.text_arg.clear();
  h.req_state = in.supplement_active ? 1 : 0;
  h.raw = 0;
  h.kind = static_cast<std::uint8_t>(controls_.kind_index);
  h.amount = AmountFor(h.kind, in.tick_days_back);
  if (h.req_state == 0) {
    h.progress_max = wire::kProgressIdle;
    h.progress_pos = 0;
  } else {
    h.progress_max = reply_.progress_max;
    h.progress_pos = reply_.progress_pos;
  }

  // The automatic requests of the package: ex-rights data, then the YM
  // package's ex-rights and finance files.
  auto automatic = [&h](std::uint8_t kind) {
    h.kind = kind;
    h.amount = 0;
    h.req_state = 1;
  };
  switch (request_number_) {
    case 1:
      // The login: the local address as its sequence number.
      h.sequence = wire::IpTextToInt(in.local_ip_text);
      h.text_arg = wire::VersionText(in.auto_news_minute);
      h.req_state = in.os_code;
      h.data_len = static_cast<std::uint32_t>(in.edition_code);
      break;
    case 2: {
      h.data_type = controls_.dm1a0001 ? 1 : 0;
      const auto low_bits = static_cast<std::uint16_t>(in.stored_session_counter & 0xFFFF);
      h.progress_max = low_bits;
      request.session_counter = PackageSessionCount{in.package, low_bits + 1};
      h.user_no = in.package.substr(0, wire::kUserNoChars);
      break;
    }
    case 6:
      if (controls_.auto_pwr) automatic(wire::kKindExRights);
      break;
    case 10:
      if (controls_.auto_pwr && in.ym_package_known) automatic(wire::kKindYmExRightsFile);
      break;
    case 12:
      if (controls_.auto_fin && in.ym_package_known) automatic(wire::kKindYmFinanceFile);
      break;
    default: break;
  }
  if (request_number_ >= kFirstOneStockRequest && in.one_stock) {
    h.text_arg = Upper(in.one_stock->code);
    h.req_state = 1;
    h.kind = in.one_stock->kind;
    h.amount = AmountFor(h.kind, in.tick_days_back);
  }
  request.actions.emplace_back(Restart(SessionTimer::kAutoDCntCnt, request_number_ <= kStartRequests
                                                                       ? kStartRequestsWatchdogMs
                                                                       : kRunningWatchdogMs));
  request_ = h;
  return request;
}

Step SessionProtocol::OnReplyHeader(const SessionHeader& reply, const ReplyInputs& in) {
  reply_ = reply;
  Step step;
  if (!wire::IsValidReply(reply)) return step;
  step.actions.reserve(kActionsPerReply);
  if (request_number_ == 1 || reply.req_type == wire::RT_LOGIN) {
    LoginReply(reply, step);
  } else {
    DataReplyHeader(reply, in, step);
  }
  return step;
}

void SessionProtocol::LoginReply(const SessionHeader& reply, Step& step) {
  step.kind = ReplyKind::kLogin;
  Actions& out = step.actions;
  if (reply.status == wire::kLoginAccepted) {
    out.emplace_back(Stop(SessionTimer::kDelay));
    out.emplace_back(WindowStep::kConnectedStatus);
    out.emplace_back(ShowStatus{1, "☆"});
    out.emplace_back(Sleep{1000});
    step.next = Next::kAfterLoginPause;
    return;
  }

  last_session_text_ = "无法登陆服务器！";
  auto stop_reconnecting = [&out] {
    out.emplace_back(Stop(SessionTimer::kAutoReCnt));
    out.emplace_back(Stop(SessionTimer::kAutoDCntCnt));
    out.emplace_back(Start(SessionTimer::kShow));
  };
  switch (reply.status) {
    case wire::kLoginUserInUse:
      last_session_text_ = "连接失败:另一相同用户号正在使用！";
      stop_reconnecting();
      out.emplace_back(ShowStatus{0, "未连接 " + ServerNumber()});
      out.emplace_back(ShowStatus{2, last_session_text_});
      out.emplace_back(UserInUseMessage{});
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
      out.emplace_back(SwitchServer{});
      out.emplace_back(Restart(SessionTimer::kAutoReCnt, kOtherServerReconnectMs));
      out.emplace_back(Stop(SessionTimer::kAutoDCntCnt));
      break;
    default: break;
  }
  out.emplace_back(ShowStatus{2, last_session_text_});
  step.next = Next::kLeave;
}

Step SessionProtocol::AfterLoginPause(const ReplyInputs& in) {
  Step step;
  step.kind = ReplyKind::kLogin;
  Actions& out = step.actions;
  // The program goes on in the tray unless the window is wanted.
  if (!in.window_wanted && !in.test_mode) {
    out.emplace_back(Sleep{800});
    out.emplace_back(WindowStep::kHideWindow);
  }
  out.emplace_back(ShowStatus{2, "初始化数据 沪市..."});
  if (controls_.auto_fin) out.emplace_back(Start(SessionTimer::kXZFin));
  step.next = Next::kAtOnce;
  return step;
}

void SessionProtocol::DataReplyHeader(const SessionHeader& reply, const ReplyInputs& in,
                                      Step& step) {
  step.kind = ReplyKind::kData;
  Actions& out = step.actions;
  if (request_number_ == 3) out.emplace_back(ShowStatus{2, ""});
  if (reply.data_len > 0 && request_number_ > 1) {
    out.emplace_back(TimerChange{SessionTimer::kDelay, TimerOp::kStartIfStopped, 0});
  }
  // A request that wanted F10 data got the answer that ends it.
  if (request_.want_f10 == 1 && reply.want_f10 == 0) {
    out.emplace_back(
        WriteSetting{settings::PackageLastF10Update(in.package), wire::ToUnixSeconds(8, in.now)});
  }
  want_f10_ = reply.want_f10;
  want_init_ = reply.want_init;
  want_minute_ = reply.want_minute;
  out.emplace_back(SetPollDelay{reply.stamp});

  // The server finished the supplement; a report that comes within a few
  // seconds of the start belongs to the one before.
  if (reply.req_state == 2) {
    const std::uint64_t now = in.now_ms;
    const std::uint64_t start = in.supplement_start_ms;
    const std::uint64_t apart = now > start ? now - start : start - now;
    if (apart > kSupplementEndGraceMs) out.emplace_back(WindowStep::kStopSupplement);
  }
  if (controls_.supplement_running && reply.progress_max < wire::kProgressNone) {
    Gauge gauge{reply.progress_max, std::nullopt};
    if (reply.req_state == 1) gauge.position = reply.progress_pos;
    out.emplace_back(gauge);
  }
  out.emplace_back(LeaveIfEnded{});

  if (reply.data_len >= wire::kReceiveBufferSize) {
    step.next = Next::kLeave;
    return;
  }
  if (reply.data_len > 0) {
    // A pushed file may be large: its transfer is watched as the start's.
    if (reply.req_type == wire::RT_FILE) {
      out.emplace_back(Restart(SessionTimer::kAutoDCntCnt, kStartRequestsWatchdogMs));
    }
    step.next = Next::kReadPayload;
    step.payload_bytes = reply.data_len;
    step.needs_last_notice_id = reply.req_type == wire::RT_WEBNOTICE;
    return;
  }
  FinishDataReply(0, 0, in, step);
}

Step SessionProtocol::OnReplyPayload(wire::Bytes unpacked, const ReplyInputs& in) {
  Step step;
  step.kind = ReplyKind::kData;
  step.actions.reserve(kActionsPerReply);
  if (reply_.req_type == wire::RT_WEBNOTICE) TakeWebNotice(unpacked, in, step.actions);
  step.actions.emplace_back(LeaveIfEnded{});
  std::int32_t record_count = 0;
  if (!unpacked.empty()) record_count = Dispatch(unpacked, in, step.actions);
  if (record_count > 1) record_count -= 1;
  FinishDataReply(record_count, unpacked.size(), in, step);
  return step;
}

void SessionProtocol::TakeWebNotice(wire::Bytes unpacked, const ReplyInputs& in, Actions& out) {
  const auto notice = wire::ParseWebNotice(unpacked);
  if (!notice) return;
  if (!wire::IsNewNotice(*notice, in.last_notice_id)) return;
  out.emplace_back(WriteSetting{settings::kLsid, notice->notice_id});
  out.emplace_back(PendingWebNotice{notice->url});
  out.emplace_back(Start(SessionTimer::kWebMsg));
}

std::int32_t SessionProtocol::Dispatch(wire::Bytes block, const ReplyInputs& in, Actions& out) {
  if (reply_.req_type == wire::RT_FILE) {
    TakePushedFile(block, in, out);
    return 0;
  }
  out.emplace_back(RelayBlock{reply_.data_type, reply_.sequence, block});
  if (!wire::IsMarketDataCode(reply_.data_type)) return 0;

  out.emplace_back(Stop(SessionTimer::kDelay));
  // A block whose counts claim more than it holds was dropped by the relay:
  // the status panels do not count what no client received.
  if (wire::FrameOfBlock(reply_.data_type, block).status != wire::FrameStatus::kOk) return 0;
  const std::int32_t record_count = wire::BlockRecordCount(reply_.data_type, block);
  // The file-data header's data pointer is left as it came: a 32-bit field
  // cannot hold an address here, and every reader points it at byte 288 of
  // its own copy.
  if (reply_.data_type == wire::RCV_FILEDATA && !in.shutting_down && record_count > 0 &&
      reply_.req_type != wire::RT_EXRIGHTS && wire::IsNewsText(block)) {
    out.emplace_back(FileNews{block});
  }
  return record_count;
}

void SessionProtocol::TakePushedFile(wire::Bytes payload, const ReplyInputs& in, Actions& out) {
  const auto parsed = wire::ParseFileRecord(payload);
  if (!parsed.record) return;
  const wire::FileRecord& record = *parsed.record;
  out.emplace_back(Stop(SessionTimer::kDelay));
  last_data_reply_ms_ = in.now_ms;

  PushedFile file;
  file.data = record.data;
  bool store = wire::ActionStores(record.action);
  // An info-mine note goes to the temp folder whatever folder it names, so
  // it is taken before the folder is looked at.
  if (wire::IsInfoNote(record)) {
    store = false;
    const std::string number = std::to_string(request_number_);
    if (controls_.add_zentaq_info) {
      out.emplace_back(ShowStatus{2, LongTimeText(in.now) + " 收到信息地雷资料 " + number});
      file.info_note = folders_.data_root / "temp" / record.file_name;
    } else {
      out.emplace_back(ShowStatus{2, LongTimeText(in.now) + " 收到新闻公告 " + number});
    }
  }
  const wire::PushFolders folders{
      folders_.data_root, folders_.windows, folders_.system, folders_.package,
      [&home = folders_.home](std::string_view peer) { return platform::MapPeerPath(peer, home); }};
  // A folder of the server's that does not map to a local folder (a ".."
  // in it, a network share) is refused like a bad file name.
  if (const auto path = wire::PushedFilePath(record, folders)) {
    file.path = *path;
    file.store = store;
    // Only a file this session stored is run or deleted after storing; an
    // older file that happens to be at the path is left alone. Actions that
    // never store (7 and up) run the file already there, as meant.
    if (wire::ActionRuns(record.action)) {
      file.run = wire::ActionStores(record.action) ? RunPushed::kOnceStored : RunPushed::kAsItIs;
    }
    file.is_update = wire::IsUpdate(record);
    if (record.action == 2 && record.target == wire::kTargetMessage) {
      // Message texts wait in the temp folder, named after the time they
      // came and their own name, until the notice view takes them.
      file.message_copy =
          folders_.data_root / "temp" / (wire::StampText(in.now) + record.file_name);
    }
    file.delete_after = wire::ActionDeletesAfter(record.action);
  }
  if (!file.info_note.empty() || !file.path.empty()) out.emplace_back(std::move(file));
}

void SessionProtocol::FinishDataReply(std::int32_t record_count, std::size_t unpacked_size,
                                      const ReplyInputs& in, Step& step) {
  Actions& out = step.actions;
  const std::uint64_t now = in.now_ms;
  if (record_count < 1 || unpacked_size < 1) {
    if (now - last_data_reply_ms_ > kIdleAfterMs) {
      for (int panel = 1; panel <= 3; ++panel) out.emplace_back(ShowStatus{panel, ""});
      out.emplace_back(ShowStatus{4, "空闲"});
      panel3_text_.clear();
    }
  } else {
    last_data_reply_ms_ = now;
    if (reply_.req_type == wire::RT_QUOTES) minute_quote_count_ += record_count;
    if (cycle_minute_ != last_panel3_minute_) {
      panel3_text_ = "CHG:" + std::to_string(minute_quote_count_) + "   ";
      last_panel3_minute_ = cycle_minute_;
      minute_quote_count_ = 0;
    }
    out.emplace_back(ShowStatus{2, LongTimeText(in.now) + " 收到 " +
                                       std::string(wire::GetDatModeS(reply_.req_type)) + " " +
                                       std::to_string(request_number_) + "      "});
    if (reply_.req_type == wire::RT_EXRIGHTS) out.emplace_back(WindowStep::kStopSupplement);
  }
  // The heartbeat: the stars take turns with the reply's sequence number.
  out.emplace_back(ShowStatus{3, panel3_text_});
  out.emplace_back(ShowStatus{1, reply_.sequence % 2 == 1 ? "☆" : "★"});
  step.next = Next::kWait;
}

Actions SessionProtocol::Ending() {
  request_number_ = 0;
  return {WindowStep::kStopSupplement, Stop(SessionTimer::kP110CS), WindowStep::kDisConnectedStatus,
          ShowStatus{2, last_session_text_}};
}

}  // namespace tovik::session
