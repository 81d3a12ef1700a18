// The session protocol alone: requests built from its state and inputs,
// and the actions each reply asks for, with no socket, thread or clock.
// Replies are built with the wire layer's writers; actions are compared as
// short texts, so a failing case prints what was asked for.
#include "session/session_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_catalogue.h"
#include "wire/encodings.h"
#include "wire/file_record.h"
#include "wire/market_blocks.h"
#include "wire/overloaded.h"
#include "wire/web_notice.h"

namespace tovik::session {
namespace {

using wire::SessionHeader;

// 2009-05-13 10:30:00 local (Beijing) time.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);

using wire::Overloaded;

const char* TimerName(SessionTimer timer) {
  switch (timer) {
    case SessionTimer::kAutoReCnt: return "AutoReCnt";
    case SessionTimer::kAutoDCntCnt: return "AutoDCntCnt";
    case SessionTimer::kP110CS: return "P110CS";
    case SessionTimer::kDelay: return "Delay";
    case SessionTimer::kShow: return "Show";
    case SessionTimer::kXZFin: return "XZFin";
    case SessionTimer::kShowMsg: return "ShowMsg";
    case SessionTimer::kWebMsg: return "WebMsg";
  }
  return "?";
}

std::string Describe(const TimerChange& t) {
  std::string text = std::string("timer ") + TimerName(t.timer);
  switch (t.op) {
    case TimerOp::kStart: return text + " start";
    case TimerOp::kStop: return text + " stop";
    case TimerOp::kStartIfStopped: return text + " start if stopped";
    case TimerOp::kSetInterval: return text + " interval " + std::to_string(t.interval_ms);
    case TimerOp::kRestart: return text + " restart " + std::to_string(t.interval_ms);
  }
  return text;
}

std::string Describe(WindowStep step) {
  switch (step) {
    case WindowStep::kSessionStarting: return "session starting";
    case WindowStep::kConnectedStatus: return "connected status";
    case WindowStep::kDisConnectedStatus: return "disconnected status";
    case WindowStep::kHideWindow: return "hide window";
    case WindowStep::kStopSupplement: return "stop supplement";
    case WindowStep::kClearPendingWebNotice: return "clear web notice";
  }
  return "?";
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string Describe(const Action& action) {
  return std::visit(
      Overloaded{
          [](const ShowStatus& s) { return "status " + std::to_string(s.panel) + " " + s.text; },
          [](const TimerChange& t) { return Describe(t); },
          [](WindowStep step) { return Describe(step); },
          [](const Gauge& g) {
            return "gauge " + std::to_string(g.max) +
                   (g.position ? " at " + std::to_string(*g.position) : std::string());
          },
          [](const PendingWebNotice& n) { return "web notice " + n.url; },
          [](const Sleep& s) { return "sleep " + std::to_string(s.ms); },
          [](const UserInUseMessage&) { return std::string("user in use message"); },
          [](const RelayBlock& r) {
            return "relay " + Hex(r.data_type) + " seq " + std::to_string(r.sequence) + " bytes " +
                   std::to_string(r.block.size());
          },
          [](const FileNews& n) { return "news bytes " + std::to_string(n.block.size()); },
          [](const WriteSetting& w) {
            return "write " + w.setting.name + " " + std::to_string(w.value);
          },
          [](const SetPollDelay& p) { return "poll delay " + std::to_string(p.ms); },
          [](const SwitchServer&) { return std::string("switch server"); },
          [](const LeaveIfEnded&) { return std::string("leave if ended"); },
          [](const PushedFile&) { return std::string("pushed file"); },
      },
      action);
}

std::vector<std::string> Describe(const Actions& actions) {
  std::vector<std::string> texts;
  for (const Action& a : actions) texts.push_back(Describe(a));
  return texts;
}

bool Has(const Actions& actions, const std::string& text) {
  const auto texts = Describe(actions);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

template <class T>
std::vector<T> AllOf(const Actions& actions) {
  std::vector<T> found;
  for (const Action& a : actions) {
    if (const T* t = std::get_if<T>(&a)) found.push_back(*t);
  }
  return found;
}

// ---- Reply bytes, built with the wire layer's writers ----------------------

SessionHeader LoginReply(std::int8_t status) {
  SessionHeader h;
  h.req_type = wire::RT_LOGIN;
  h.status = status;
  h.progress_max = wire::kProgressNone;
  return h;
}

SessionHeader DataReply(std::uint32_t req_type, std::uint32_t data_type, std::size_t data_len,
                        std::uint32_t sequence = 2) {
  SessionHeader h;
  h.req_type = req_type;
  h.data_type = data_type;
  h.data_len = static_cast<std::uint32_t>(data_len);
  h.sequence = sequence;
  h.raw = 1;
  h.progress_max = wire::kProgressNone;
  return h;
}

std::vector<std::uint8_t> QuoteBlock(std::size_t records) {
  std::vector<std::uint8_t> block(wire::kCountSize + records * wire::kQuoteRecordSize);
  wire::PutI32(block, 0, static_cast<std::int32_t>(records));
  for (std::size_t i = 0; i < records; ++i) {
    wire::QuoteRecord q;
    q.market = wire::kMarketSh;
    q.code = "600100";
    wire::WriteQuoteRecord(
        wire::MutableBytes(block).subspan(wire::kCountSize + i * wire::kQuoteRecordSize), q);
  }
  return block;
}

// A file-data block with a news text (type 0x1002, attribute 6).
std::vector<std::uint8_t> NewsBlock(const std::string& text) {
  std::vector<std::uint8_t> block(wire::kFileDataHeaderSize + text.size());
  wire::FileDataHeader header;
  header.file_type = wire::kFileTypeNews;
  header.packet_count = 1;
  header.attribute = wire::kNewsAttributeFinancialReport;
  header.file_length = static_cast<std::int32_t>(text.size());
  header.file_name = "News\\title.txt";
  wire::WriteFileDataHeader(block, header);
  std::copy(text.begin(), text.end(), block.begin() + wire::kFileDataHeaderSize);
  return block;
}

SessionFolders TestFolders() { return {"/h", "/h/data", "/h/windows", "/h/windows/system", {}}; }

// A session on the protocol: the test stands in for the worker.
class SessionProtocolTest : public ::testing::Test {
 protected:
  SessionProtocolTest() {
    controls_.user_no = "8001234";
    controls_.password = "pw";
    controls_.server_text = "测试主站";
  }

  // A new session attempt, on a protocol of its own.
  void Fresh() { protocol_ = std::make_unique<SessionProtocol>(TestFolders()); }

  void Begin(std::optional<std::int32_t> last_f10 = std::nullopt, std::uint64_t now_ms = 0) {
    protocol_->Connecting(controls_);
    protocol_->Begin(SessionStart{kNow, now_ms, last_f10});
  }

  Request Send() {
    const RequestNeeds needs = protocol_->NextRequestNeeds();
    RequestInputs in;
    in.controls = controls_;
    in.now = kNow;
    in.supplement_active = supplement_active_;
    in.tick_days_back = 3;
    in.package = "tovik";
    in.ym_package_known = ym_known_;
    if (needs.login) {
      in.local_ip_text = "10.20.30.40";
      in.os_code = 5;
      in.edition_code = 101;
      in.auto_news_minute = 7;
    }
    if (needs.session_counter) in.stored_session_counter = 0x12345;
    if (needs.one_stock) in.one_stock = std::exchange(one_stock_, std::nullopt);
    return protocol_->NextRequest(std::move(in));
  }

  ReplyInputs Inputs() const {
    ReplyInputs in;
    in.now = kNow;
    in.now_ms = now_ms_;
    in.package = "tovik";
    in.supplement_start_ms = supplement_start_ms_;
    in.window_wanted = window_wanted_;
    in.last_notice_id = last_notice_id_;
    return in;
  }

  // The header's step and, when it asks for one, the payload's step after it
  // (or the step after an accepted login's pause).
  struct Answered {
    Step header;
    std::optional<Step> payload;
    const Step& last() const { return payload ? *payload : header; }
    Actions all() const {
      Actions a = header.actions;
      if (payload) a.insert(a.end(), payload->actions.begin(), payload->actions.end());
      return a;
    }
  };
  Answered Answer(const SessionHeader& reply, wire::Bytes payload = {}) {
    Answered a{protocol_->OnReplyHeader(reply, Inputs()), std::nullopt};
    if (a.header.next == Next::kAfterLoginPause) a.payload = protocol_->AfterLoginPause(Inputs());
    if (a.header.next == Next::kReadPayload) {
      EXPECT_EQ(a.header.payload_bytes, payload.size());
      a.payload = protocol_->OnReplyPayload(payload, Inputs());
    }
    return a;
  }

  void LogIn() {
    Begin();
    Send();
    Answer(LoginReply(wire::kLoginAccepted));
  }

  std::unique_ptr<SessionProtocol> protocol_ = std::make_unique<SessionProtocol>(TestFolders());
  ControlSnapshot controls_;
  bool supplement_active_ = false;
  bool ym_known_ = false;
  bool window_wanted_ = false;
  std::optional<OneStockRequest> one_stock_;
  std::uint64_t now_ms_ = 0;
  std::uint64_t supplement_start_ms_ = 0;
  std::int32_t last_notice_id_ = wire::kNoNoticeYet;
};

// ---- The request cycle -----------------------------------------------------

struct CycleRow {
  std::uint32_t number;
  std::uint32_t req_type;
  std::uint32_t sequence;
  std::uint8_t kind;
  std::uint8_t req_state;
  std::uint8_t amount;
  std::uint32_t watchdog_ms;
};

TEST_F(SessionProtocolTest, TheTwelveRequestCycle) {
  controls_.auto_pwr = true;
  controls_.auto_fin = true;
  controls_.kind_index = wire::kKindDaily;
  controls_.amount_index = 1;
  ym_known_ = true;
  constexpr std::uint32_t kIp = 0x0A141E28;  // 10.20.30.40
  const CycleRow rows[] = {
      {1, wire::RT_LOGIN, kIp, 2, 5, 1, 600'000},   {2, wire::RT_QUOTES, 2, 2, 0, 1, 600'000},
      {3, wire::RT_QUOTES, 3, 2, 0, 1, 600'000},    {4, wire::RT_QUOTES, 4, 2, 0, 1, 120'000},
      {5, wire::RT_QUOTES, 5, 2, 0, 1, 120'000},    {6, wire::RT_QUOTES, 6, 4, 1, 0, 120'000},
      {7, wire::RT_QUOTES, 7, 2, 0, 1, 120'000},    {9, wire::RT_QUOTES, 9, 2, 0, 1, 120'000},
      {10, wire::RT_QUOTES, 10, 10, 1, 0, 120'000}, {11, wire::RT_QUOTES, 11, 2, 0, 1, 120'000},
      {12, wire::RT_QUOTES, 12, 11, 1, 0, 120'000}, {13, wire::RT_QUOTES, 13, 2, 0, 1, 120'000},
  };
  Begin();
  std::vector<Request> sent;
  for (std::uint32_t n = 1; n <= 13; ++n) {
    sent.push_back(Send());
    Answer(n == 1 ? LoginReply(wire::kLoginAccepted) : DataReply(wire::RT_QUOTES, 0, 0, n));
  }
  for (const CycleRow& row : rows) {
    SCOPED_TRACE(row.number);
    const Request& r = sent.at(row.number - 1);
    EXPECT_EQ(r.header.req_type, row.req_type);
    EXPECT_EQ(r.header.sequence, row.sequence);
    EXPECT_EQ(r.header.kind, row.kind);
    EXPECT_EQ(r.header.req_state, row.req_state);
    EXPECT_EQ(r.header.amount, row.amount);
    EXPECT_EQ(Describe(r.actions),
              std::vector<std::string>{Describe(
                  TimerChange{SessionTimer::kAutoDCntCnt, TimerOp::kRestart, row.watchdog_ms})});
  }
  // The login's own fields, and request 2's package and session count.
  const SessionHeader& login = sent[0].header;
  EXPECT_EQ(login.text_arg, "2.7807");
  EXPECT_EQ(login.data_len, 101u);
  EXPECT_EQ(login.user_no, "8001234");
  EXPECT_EQ(login.progress_max, wire::kProgressIdle);
  const Request& second = sent[1];
  EXPECT_EQ(second.header.user_no, "tovik");
  EXPECT_EQ(second.header.progress_max, 0x2345);
  ASSERT_TRUE(second.session_counter);
  EXPECT_EQ(second.session_counter->package, "tovik");
  EXPECT_EQ(second.session_counter->counter, 0x2346);
  EXPECT_FALSE(sent[2].session_counter);
}

TEST_F(SessionProtocolTest, AutomaticRequestsNeedTheirCheckBoxesAndTheYmPackage) {
  struct Case {
    bool auto_pwr, auto_fin, ym_known;
    std::uint8_t kind6, kind10, kind12;
  } cases[] = {{true, true, false, 4, 0, 0},
               {false, true, true, 0, 0, 11},
               {true, false, true, 4, 10, 0},
               {false, false, true, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.auto_pwr) + std::to_string(c.auto_fin) +
                 std::to_string(c.ym_known));
    Fresh();
    controls_.auto_pwr = c.auto_pwr;
    controls_.auto_fin = c.auto_fin;
    ym_known_ = c.ym_known;
    Begin();
    std::vector<std::uint8_t> kinds;
    for (std::uint32_t n = 1; n <= 12; ++n) {
      kinds.push_back(Send().header.kind);
      Answer(n == 1 ? LoginReply(wire::kLoginAccepted) : DataReply(wire::RT_QUOTES, 0, 0, n));
    }
    EXPECT_EQ(kinds[5], c.kind6);
    EXPECT_EQ(kinds[9], c.kind10);
    EXPECT_EQ(kinds[11], c.kind12);
  }
}

TEST_F(SessionProtocolTest, ASingleStockRequestGoesOutFromRequestFour) {
  LogIn();
  EXPECT_FALSE(protocol_->NextRequestNeeds().one_stock);  // request 2
  Send();
  Answer(DataReply(wire::RT_QUOTES, 0, 0));
  EXPECT_FALSE(protocol_->NextRequestNeeds().one_stock);  // request 3
  Send();
  Answer(DataReply(wire::RT_QUOTES, 0, 0));
  ASSERT_TRUE(protocol_->NextRequestNeeds().one_stock);
  one_stock_ = OneStockRequest{"sh600100", wire::kKindTicks};
  const SessionHeader fourth = Send().header;
  EXPECT_EQ(fourth.text_arg, "SH600100");
  EXPECT_EQ(fourth.req_state, 1);
  EXPECT_EQ(fourth.kind, wire::kKindTicks);
  EXPECT_EQ(fourth.amount, 3);  // the tick day offset, not the page's amount
}

// ---- Login outcomes ----------------------------------------------------------

struct LoginRow {
  std::int8_t status;
  Next next;
  std::vector<std::string> actions;
  std::string end_text;  // panel 2 at the end of the session
};

TEST_F(SessionProtocolTest, LoginOutcomes) {
  const std::vector<std::string> stop_reconnecting = {"timer AutoReCnt stop",
                                                      "timer AutoDCntCnt stop", "timer Show start"};
  auto refused = [&](const std::string& text) {
    std::vector<std::string> a = stop_reconnecting;
    a.push_back("status 2 " + text);
    return a;
  };
  const LoginRow rows[] = {
      {wire::kLoginAccepted,
       Next::kAtOnce,
       {"timer Delay stop", "connected status", "status 1 ☆", "sleep 1000", "sleep 800",
        "hide window", "status 2 初始化数据 沪市...", "timer XZFin start"},
       ""},
      {wire::kLoginUserInUse,
       Next::kLeave,
       {"timer AutoReCnt stop", "timer AutoDCntCnt stop", "timer Show start", "status 0 未连接 1",
        "status 2 连接失败:另一相同用户号正在使用！", "user in use message",
        "status 2 连接失败:另一相同用户号正在使用！"},
       "连接失败:另一相同用户号正在使用！"},
      {wire::kLoginBadPassword, Next::kLeave, refused("用户号或者密码错误！      "),
       "用户号或者密码错误！      "},
      {wire::kLoginNotRegistered, Next::kLeave, refused("该用户号尚未注册！     "),
       "该用户号尚未注册！     "},
      {wire::kLoginRefused, Next::kLeave, refused("无法登陆服务器！      "),
       "无法登陆服务器！      "},
      {wire::kLoginGoElsewhere,
       Next::kLeave,
       {"switch server", "timer AutoReCnt restart 1800", "timer AutoDCntCnt stop", "status 2 QZQH"},
       "QZQH"},
      {-7, Next::kLeave, {"status 2 无法登陆服务器！"}, "无法登陆服务器！"},
  };
  controls_.auto_fin = true;
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.status));
    Fresh();
    Begin();
    Send();
    const Answered a = Answer(LoginReply(row.status));
    EXPECT_EQ(a.header.kind, ReplyKind::kLogin);
    EXPECT_EQ(a.header.next,
              row.status == wire::kLoginAccepted ? Next::kAfterLoginPause : Next::kLeave);
    EXPECT_EQ(a.last().kind, ReplyKind::kLogin);
    EXPECT_EQ(a.last().next, row.next);
    EXPECT_EQ(Describe(a.all()), row.actions);
    const std::vector<std::string> end = {"stop supplement", "timer P110CS stop",
                                          "disconnected status", "status 2 " + row.end_text};
    EXPECT_EQ(Describe(protocol_->Ending()), end);
  }
}

// Whether the window hides is asked after the login's pause: a window the
// user brought up meanwhile, or the test mode, keeps it.
TEST_F(SessionProtocolTest, AWindowWantedDuringTheLoginPauseStays) {
  Begin();
  Send();
  const Step paused = protocol_->OnReplyHeader(LoginReply(wire::kLoginAccepted), Inputs());
  ASSERT_EQ(paused.next, Next::kAfterLoginPause);
  EXPECT_EQ(Describe(paused.actions).back(), "sleep 1000");
  EXPECT_FALSE(Has(paused.actions, "hide window"));
  for (const bool test_mode : {false, true}) {
    SCOPED_TRACE(test_mode);
    ReplyInputs in = Inputs();
    in.window_wanted = !test_mode;
    in.test_mode = test_mode;
    const Step after = protocol_->AfterLoginPause(in);
    EXPECT_EQ(after.next, Next::kAtOnce);
    // (The finance check box is off: no finance timer.)
    EXPECT_EQ(Describe(after.actions), std::vector<std::string>{"status 2 初始化数据 沪市..."});
  }
}

TEST_F(SessionProtocolTest, ARefusedHeaderEndsTheSessionAsIs) {
  LogIn();
  Send();
  for (const auto spoil :
       {+[](SessionHeader& h) { h.magic = 0; }, +[](SessionHeader& h) { h.status = 0; }}) {
    SessionHeader bad = DataReply(wire::RT_QUOTES, wire::RCV_REPORT, 10);
    spoil(bad);
    const Step step = protocol_->OnReplyHeader(bad, Inputs());
    EXPECT_EQ(step.kind, ReplyKind::kInvalid);
    EXPECT_EQ(step.next, Next::kLeave);
    EXPECT_TRUE(step.actions.empty());
  }
  const Step oversize =
      protocol_->OnReplyHeader(DataReply(wire::RT_QUOTES, 0, wire::kReceiveBufferSize), Inputs());
  EXPECT_EQ(oversize.next, Next::kLeave);
}

TEST_F(SessionProtocolTest, StartAndConnectSteps) {
  controls_.server_index = 2;
  EXPECT_EQ(Describe(protocol_->Starting()),
            (std::vector<std::string>{"session starting", "status 0 搜索主站...", "status 1 ",
                                      "status 2 ", "status 3 ", "status 4 ", "sleep 100"}));
  EXPECT_EQ(Describe(protocol_->Connecting(controls_)),
            (std::vector<std::string>{"status 0 连接... 3", "timer AutoReCnt interval 10000"}));
  EXPECT_EQ(Describe(protocol_->Begin(SessionStart{kNow, 0, std::nullopt})),
            (std::vector<std::string>{"timer AutoReCnt start", "clear web notice"}));
  EXPECT_EQ(
      Describe(protocol_->ConnectResult(false)),
      (std::vector<std::string>{"disconnected status", "status 0 连接失败！ 3", "sleep 500"}));
  EXPECT_EQ(Describe(protocol_->ConnectResult(true)),
            (std::vector<std::string>{"timer P110CS start", "status 0 验证身份"}));
}

// ---- The echoed flags and the F10 update time ------------------------------------

TEST_F(SessionProtocolTest, EchoedFlagsAndTheF10UpdateTime) {
  const std::int32_t now = wire::ToUnixSeconds(8, kNow);
  struct Case {
    std::optional<std::int32_t> last_f10;  // nothing: the check box is off
    std::uint8_t want_f10;
  } cases[] = {{now - 7 * 3600, 0}, {now - 9 * 3600, 1}, {now + 3600, 0}, {std::nullopt, 0}};
  controls_.auto_fsx = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_f10.value_or(-1));
    Fresh();
    controls_.auto_f10 = c.last_f10.has_value();
    Begin(c.last_f10);
    auto flags = [](const Request& r) {
      return std::vector<int>{r.header.want_f10, r.header.want_init, r.header.want_minute};
    };
    const Request r1 = Send();
    SessionHeader login = LoginReply(wire::kLoginAccepted);
    login.want_init = 0;  // a login reply's flags are not taken
    Answer(login);
    const Request r2 = Send();
    SessionHeader keep = DataReply(wire::RT_QUOTES, 0, 0);
    keep.want_f10 = c.want_f10;
    keep.want_minute = 1;
    const Answered first = Answer(keep);
    const Request r3 = Send();
    const Answered done = Answer(DataReply(wire::RT_QUOTES, 0, 0));
    const Request r4 = Send();
    EXPECT_EQ(flags(r1), (std::vector<int>{c.want_f10, 1, 1}));
    EXPECT_EQ(flags(r2), (std::vector<int>{c.want_f10, 1, 1}));
    EXPECT_EQ(flags(r3), (std::vector<int>{c.want_f10, 0, 1}));
    EXPECT_EQ(flags(r4), (std::vector<int>{0, 0, 0}));
    // Renewed only when a request that wanted F10 got an answer that ended it.
    EXPECT_TRUE(AllOf<WriteSetting>(first.all()).empty());
    const auto writes = AllOf<WriteSetting>(done.all());
    ASSERT_EQ(writes.size(), c.want_f10 == 1 ? 1u : 0u);
    if (!writes.empty()) {
      EXPECT_EQ(writes[0].setting.name, settings::PackageLastF10Update("tovik").name);
      EXPECT_EQ(writes[0].setting.key, settings::PackageLastF10Update("tovik").key);
      EXPECT_EQ(writes[0].value, now);
    }
  }
}

// ---- The server's pace -------------------------------------------------------------

TEST_F(SessionProtocolTest, TheStampSetsThePause) {
  struct Case {
    std::uint32_t stamp;
    Pace pace;
  } cases[] = {{8000, {8000, 801}}, {8001, {50, 6}}, {0, {0, 1}}, {200, {200, 21}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(PaceOf(c.stamp), c.pace);
    Fresh();
    Begin();
    Send();
    SessionHeader login = LoginReply(wire::kLoginAccepted);
    login.stamp = c.stamp;
    const Answered logged_in = Answer(login);
    EXPECT_EQ(logged_in.last().next, Next::kAtOnce);  // no pace after the login
    EXPECT_TRUE(AllOf<SetPollDelay>(logged_in.all()).empty());
    Send();
    SessionHeader reply = DataReply(wire::RT_QUOTES, 0, 0);
    reply.stamp = c.stamp;
    const Step step = protocol_->OnReplyHeader(reply, Inputs());
    EXPECT_EQ(step.next, Next::kWait);
    const auto delays = AllOf<SetPollDelay>(step.actions);
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0].ms, c.stamp);  // as it came: the pause is worked out when it begins
  }
}

// ---- Data replies -------------------------------------------------------------------

TEST_F(SessionProtocolTest, AQuoteBlockIsRelayedCountedAndShown) {
  LogIn();
  Send();
  const auto block = QuoteBlock(100);
  const Answered a =
      Answer(DataReply(wire::RT_QUOTES, wire::RCV_REPORT, block.size(), /*sequence=*/2), block);
  EXPECT_EQ(
      Describe(a.header.actions),
      (std::vector<std::string>{"timer Delay start if stopped", "poll delay 0", "leave if ended"}));
  ASSERT_TRUE(a.payload);
  EXPECT_EQ(Describe(a.payload->actions),
            (std::vector<std::string>{"leave if ended", "relay 3F001234 seq 2 bytes 11004",
                                      "timer Delay stop", "status 2 10:30:00 收到 行情数据 2      ",
                                      "status 3 CHG:99   ", "status 1 ★"}));
  EXPECT_EQ(a.payload->next, Next::kWait);
  const auto relays = AllOf<RelayBlock>(a.payload->actions);
  EXPECT_EQ(relays.at(0).block.data(), block.data());  // the caller's bytes, not a copy
}

TEST_F(SessionProtocolTest, ABlockWhoseCountsClaimTooMuchIsRelayedButNotCounted) {
  LogIn();
  Send();
  auto block = QuoteBlock(3);
  block.resize(block.size() - 10);
  const Answered a = Answer(DataReply(wire::RT_QUOTES, wire::RCV_REPORT, block.size()), block);
  EXPECT_TRUE(Has(a.all(), "relay 3F001234 seq 2 bytes 324"));
  for (const std::string& text : Describe(a.all())) {
    EXPECT_EQ(text.find("收到"), std::string::npos) << text;
  }
}

TEST_F(SessionProtocolTest, ThirtySecondsWithoutDataShowIdle) {
  LogIn();
  struct Row {
    std::uint64_t now_ms;
    bool idle;
  } rows[] = {{30'000, false}, {30'001, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now_ms);
    now_ms_ = row.now_ms;
    Send();
    const Answered a = Answer(DataReply(wire::RT_QUOTES, 0, 0));
    EXPECT_EQ(Has(a.all(), "status 4 空闲"), row.idle);
  }
}

struct FileDataRow {
  std::uint32_t req_type;
  bool files_news;
  bool stops_supplement;  // ex-rights data ends a supplement
  std::string activity;
};

TEST_F(SessionProtocolTest, FileDataBlocksByReplyKind) {
  const FileDataRow rows[] = {
      {wire::RT_NEWS, true, false, "status 2 10:30:00 收到 新闻 2      "},
      {wire::RT_EXRIGHTS, false, true, "status 2 10:30:00 收到 除权数据 2      "},
      {wire::RT_DAILY, true, false, "status 2 10:30:00 收到 日线数据 2      "},
  };
  const auto block = NewsBlock("news text");
  for (const FileDataRow& row : rows) {
    SCOPED_TRACE(Hex(row.req_type));
    Fresh();
    LogIn();
    Send();
    const Answered a = Answer(DataReply(row.req_type, wire::RCV_FILEDATA, block.size()), block);
    const Actions all = a.all();
    EXPECT_TRUE(Has(all, "relay 3F001235 seq 2 bytes " + std::to_string(block.size())));
    EXPECT_EQ(Has(all, "news bytes " + std::to_string(block.size())), row.files_news);
    EXPECT_EQ(Has(all, "stop supplement"), row.stops_supplement);
    EXPECT_TRUE(Has(all, row.activity));
  }
}

TEST_F(SessionProtocolTest, NoNewsIsFiledWhileTheProgramExits) {
  LogIn();
  Send();
  const auto block = NewsBlock("news text");
  ASSERT_EQ(
      protocol_->OnReplyHeader(DataReply(wire::RT_NEWS, wire::RCV_FILEDATA, block.size()), Inputs())
          .next,
      Next::kReadPayload);
  ReplyInputs in = Inputs();
  in.shutting_down = true;
  EXPECT_TRUE(AllOf<FileNews>(protocol_->OnReplyPayload(block, in).actions).empty());
}

// ---- The supplement ------------------------------------------------------------------

struct SupplementRow {
  bool page_running;  // the page shows a supplement running
  std::uint8_t req_state;
  std::uint16_t progress_max;
  std::uint64_t ms_after_start;
  std::vector<std::string> expected;  // gauge and stop actions of the header
};

TEST_F(SessionProtocolTest, SupplementProgressAndItsEnd) {
  const SupplementRow rows[] = {
      {true, 1, 5, 0, {"gauge 5 at 2"}},
      {true, 2, 5, 4000, {"gauge 5"}},  // finished within the grace: not the end
      {true, 2, 5, 4001, {"stop supplement", "gauge 5"}},
      {true, 0, wire::kProgressNone, 0, {}},
      {false, 1, 5, 0, {}},
      {false, 2, 5, 60'000, {"stop supplement"}},
  };
  for (const SupplementRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.page_running) + " " + std::to_string(row.req_state) + " " +
                 std::to_string(row.ms_after_start));
    Fresh();
    controls_.supplement_running = row.page_running;
    supplement_start_ms_ = 100'000;
    now_ms_ = supplement_start_ms_ + row.ms_after_start;
    LogIn();
    Send();
    SessionHeader reply = DataReply(wire::RT_QUOTES, 0, 0);
    reply.req_state = row.req_state;
    reply.progress_max = row.progress_max;
    reply.progress_pos = 2;
    std::vector<std::string> seen;
    for (const std::string& text : Describe(Answer(reply).header.actions)) {
      if (text.starts_with("gauge") || text == "stop supplement") seen.push_back(text);
    }
    EXPECT_EQ(seen, row.expected);
  }
}

TEST_F(SessionProtocolTest, WhileASupplementRunsRequestsEchoItsProgress) {
  LogIn();
  supplement_active_ = true;
  controls_.kind_index = wire::kKindDaily;
  controls_.amount_index = 1;
  Send();
  SessionHeader working = DataReply(wire::RT_QUOTES, 0, 0);
  working.req_state = 1;
  working.progress_max = 5;
  working.progress_pos = 2;
  Answer(working);
  const SessionHeader asking = Send().header;
  EXPECT_EQ(asking.req_state, 1);
  EXPECT_EQ(asking.kind, wire::kKindDaily);
  EXPECT_EQ(asking.amount, 1);
  EXPECT_EQ(asking.progress_max, 5);
  EXPECT_EQ(asking.progress_pos, 2);
  Answer(DataReply(wire::RT_QUOTES, 0, 0));
  supplement_active_ = false;
  const SessionHeader idle = Send().header;
  EXPECT_EQ(idle.req_state, 0);
  EXPECT_EQ(idle.progress_max, wire::kProgressIdle);
  EXPECT_EQ(idle.progress_pos, 0);
}

// ---- Pushed files --------------------------------------------------------------------

struct PushRow {
  std::string what;
  std::uint8_t action, target, folder;
  std::string folder_path, name;
  bool add_zentaq_info;
  // Expected:
  std::string info_note;  // empty: none
  std::string path;       // empty: refused
  bool store;
  RunPushed run;
  bool is_update;
  std::string message_copy;
  bool delete_after;
};

TEST_F(SessionProtocolTest, PushedFiles) {
  const std::string stamp = wire::StampText(kNow);
  const PushRow rows[] = {
      {"stored in the data root", 1, 0, 2, "", "a.txt", true, "", "/h/data/a.txt", true,
       RunPushed::kNo, false, "", false},
      {"an update", 5, wire::kTargetSetup, 3, "", "setup.sh", true, "", "/h/data/temp/setup.sh",
       true, RunPushed::kOnceStored, true, "", false},
      {"a program run and deleted", 4, 0, 2, "", "tool.sh", true, "", "/h/data/tool.sh", true,
       RunPushed::kOnceStored, false, "", true},
      {"a file already there, run", 7, 0, 5, "", "x.exe", true, "", "/h/windows/system/x.exe",
       false, RunPushed::kAsItIs, false, "", false},
      {"a message text", 2, wire::kTargetMessage, 2, "", "msg.txt", true, "", "/h/data/msg.txt",
       true, RunPushed::kNo, false, "/h/data/temp/" + stamp + "msg.txt", true},
      {"a server folder, mapped", 1, 0, 1, "D:\\Stock\\Data", "a.txt", true, "",
       "/h/drives/d/Stock/Data/a.txt", true, RunPushed::kNo, false, "", false},
      {"a server folder that escapes", 1, 0, 1, "D:\\..\\..\\etc", "b.txt", true, "", "", false,
       RunPushed::kNo, false, "", false},
      {"a data folder target", 1, wire::kTargetDataFolderA, 5, "", "YFP.dat", true, "",
       "/h/data/Data/YFP.dat", true, RunPushed::kNo, false, "", false},
      {"an info note", 1, 0, 2, "", "600100.tovikx", true, "/h/data/temp/600100.tovikx",
       "/h/data/600100.tovikx", false, RunPushed::kNo, false, "", false},
      {"an info note not wanted", 4, 0, 2, "", "600100.tovikx", false, "", "/h/data/600100.tovikx",
       false, RunPushed::kOnceStored, false, "", true},
      {"an info note in an unmapped folder", 1, 0, 1, "\\\\server\\share", "600100.tovikx", true,
       "/h/data/temp/600100.tovikx", "", false, RunPushed::kNo, false, "", false},
  };
  const std::vector<std::uint8_t> data = {'h', 'i'};
  for (const PushRow& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    controls_.add_zentaq_info = row.add_zentaq_info;
    LogIn();
    Send();
    const auto payload =
        wire::WriteFileRecord(row.action, row.target, row.folder, row.folder_path, row.name, data);
    const Answered a = Answer(DataReply(wire::RT_FILE, 0, payload.size()), payload);
    EXPECT_TRUE(Has(a.header.actions, "timer AutoDCntCnt restart 600000"));
    ASSERT_TRUE(a.payload);
    EXPECT_TRUE(AllOf<RelayBlock>(a.payload->actions).empty());  // pushed files are not relayed
    const auto files = AllOf<PushedFile>(a.payload->actions);
    if (row.path.empty() && row.info_note.empty()) {
      EXPECT_TRUE(files.empty());  // refused: nothing to do at all
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const PushedFile& f = files[0];
    EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "hi");
    EXPECT_EQ(f.info_note, row.info_note);
    EXPECT_EQ(f.path, row.path);
    EXPECT_EQ(f.store, row.store);
    EXPECT_EQ(f.run, row.run);
    EXPECT_EQ(f.is_update, row.is_update);
    EXPECT_EQ(f.message_copy, row.message_copy);
    EXPECT_EQ(f.delete_after, row.delete_after);
  }
}

TEST_F(SessionProtocolTest, InfoNotesShowWhatTheyAre) {
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted);
    Fresh();
    controls_.add_zentaq_info = wanted;
    LogIn();
    Send();
    const auto payload =
        wire::WriteFileRecord(1, 0, 2, "", "600100.tovikx", std::vector<std::uint8_t>(20, 'x'));
    const Answered a = Answer(DataReply(wire::RT_FILE, 0, payload.size()), payload);
    EXPECT_EQ(Describe(a.payload->actions),
              (std::vector<std::string>{"leave if ended", "timer Delay stop",
                                        wanted ? "status 2 10:30:00 收到信息地雷资料 2"
                                               : "status 2 10:30:00 收到新闻公告 2",
                                        "pushed file", "status 3 ", "status 1 ★"}));
  }
}

TEST_F(SessionProtocolTest, AFileRecordThatDoesNotParseIsIgnored) {
  LogIn();
  Send();
  auto payload = wire::WriteFileRecord(1, 0, 2, "", "a.txt", std::vector<std::uint8_t>(4, 1));
  payload[0] = 0;  // the marker
  const Answered a = Answer(DataReply(wire::RT_FILE, 0, payload.size()), payload);
  EXPECT_EQ(Describe(a.payload->actions),
            (std::vector<std::string>{"leave if ended", "status 3 ", "status 1 ★"}));
}

// ---- Web notices ----------------------------------------------------------------------

struct NoticeRow {
  std::string what;
  std::int32_t notice_id;
  std::int32_t last_taken;
  bool good_guard;
  bool taken;
};

TEST_F(SessionProtocolTest, WebNotices) {
  const NoticeRow rows[] = {
      {"a new one", 42, wire::kNoNoticeYet, true, true},
      {"the one taken last", 42, 42, true, false},
      {"another after it", 43, 42, true, true},
      {"one not from our servers", 44, 42, false, false},
  };
  for (const NoticeRow& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    LogIn();
    Send();
    auto payload = wire::WriteWebNotice({row.notice_id, "http://127.0.0.1/n.htm"});
    if (!row.good_guard) payload[wire::web_notice_offset::kGuard] ^= 1;
    last_notice_id_ = row.last_taken;
    const Answered a = Answer(DataReply(wire::RT_WEBNOTICE, 0, payload.size()), payload);
    EXPECT_TRUE(a.header.needs_last_notice_id);
    const std::vector<std::string> taken = {"write lsid " + std::to_string(row.notice_id),
                                            "web notice http://127.0.0.1/n.htm",
                                            "timer WebMsg start"};
    const auto texts = Describe(a.payload->actions);
    const std::vector<std::string> head(
        texts.begin(), texts.begin() + std::min<std::ptrdiff_t>(3, std::ssize(texts)));
    if (row.taken) {
      EXPECT_EQ(head, taken);
    } else {
      EXPECT_TRUE(AllOf<WriteSetting>(a.payload->actions).empty());
      EXPECT_TRUE(AllOf<PendingWebNotice>(a.payload->actions).empty());
    }
    // The notice's payload is relayed like any other.
    EXPECT_TRUE(Has(a.payload->actions, "relay 00000000 seq 2 bytes 146"));
  }
}

TEST_F(SessionProtocolTest, OnlyAWebNoticeAsksForTheLastNoticeTaken) {
  LogIn();
  Send();
  const auto block = QuoteBlock(1);
  EXPECT_FALSE(
      protocol_->OnReplyHeader(DataReply(wire::RT_QUOTES, wire::RCV_REPORT, block.size()), Inputs())
          .needs_last_notice_id);
}

}  // namespace
}  // namespace tovik::session
