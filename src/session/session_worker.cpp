#include "session/session_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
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
#include "wire/overloaded.h"
#include "wire/web_notice.h"

namespace tovik::session {

namespace {

using wire::SessionHeader;

constexpr std::uint16_t kDefaultPort = 3743;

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

// The disk a note is staged through. The filing reads the staged note at
// once and deletes it, and syncs the note's texts itself before any index
// points at them: the staged copy need not reach the disk first. It is still
// written beside its place and renamed into it, so no reader sees half a
// note.
class StagingDisk final : public platform::Disk {
 public:
  explicit StagingDisk(platform::Disk& disk) : disk_(disk) {}
  ssize_t WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    return disk_.WriteAt(file, bytes, offset);
  }
  int Sync(int /*file*/) override { return 0; }
  int RenameAt(int from_folder, const char* from, int to_folder, const char* to) override {
    return disk_.RenameAt(from_folder, from, to_folder, to);
  }

 private:
  platform::Disk& disk_;
};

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

namespace {

using wire::Overloaded;

void ApplyTimerChange(const TimerChange& change, SessionWindow& window) {
  platform::Timer& timer = window.TimerOf(change.timer);
  switch (change.op) {
    case TimerOp::kStart: timer.SetEnabled(true); break;
    case TimerOp::kStop: timer.SetEnabled(false); break;
    case TimerOp::kStartIfStopped:
      if (!timer.Enabled()) timer.SetEnabled(true);
      break;
    case TimerOp::kSetInterval: timer.SetInterval(change.interval_ms); break;
    case TimerOp::kRestart:
      timer.SetEnabled(false);
      timer.SetInterval(change.interval_ms);
      timer.SetEnabled(true);
      break;
  }
}

void ApplyWindowStep(WindowStep step, SessionWindow& window, SessionHooks& hooks) {
  switch (step) {
    case WindowStep::kSessionStarting: window.ShowSessionStarting(); break;
    case WindowStep::kConnectedStatus: window.ConnectedStatus(); break;
    case WindowStep::kDisConnectedStatus: window.DisConnectedStatus(); break;
    case WindowStep::kHideWindow: window.HideWindow(); break;
    case WindowStep::kStopSupplement: hooks.StopSupplement(); break;
    case WindowStep::kClearPendingWebNotice: hooks.ClearPendingWebNotice(); break;
  }
}

// One of the window's actions, on the UI thread.
void ApplyToWindow(const Action& action, SessionWindow& window, SessionHooks& hooks) {
  std::visit(Overloaded{
                 [&](const ShowStatus& s) { window.ShowStatus(s.text, s.panel); },
                 [&](const TimerChange& t) { ApplyTimerChange(t, window); },
                 [&](WindowStep step) { ApplyWindowStep(step, window, hooks); },
                 [&](const Gauge& g) {
                   window.SetGaugeMax(g.max);
                   if (g.position) window.SetGaugePosition(*g.position);
                 },
                 [&](const PendingWebNotice& n) { hooks.SetPendingWebNotice(n.url); },
                 [](const auto&) {},
             },
             action);
}

}  // namespace

SessionWorker::SessionWorker(WorkerDeps deps) : d_(std::move(deps)), protocol_(d_.folders) {}

bool SessionWorker::Running() const { return !d_.state.shutting_down && !stop_requested_; }

bool SessionWorker::CarryOut(Actions actions) {
  std::size_t i = 0;
  while (i < actions.size()) {
    if (!IsWindowAction(actions[i])) {
      if (!CarryOutHere(actions[i])) return false;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < actions.size() && IsWindowAction(actions[end])) ++end;
    if (end == actions.size()) {
      // The window's to the end (the usual case): the list goes as it is.
      PostToWindow(std::move(actions), i);
      return true;
    }
    PostToWindow(
        Actions(std::make_move_iterator(actions.begin() + static_cast<std::ptrdiff_t>(i)),
                std::make_move_iterator(actions.begin() + static_cast<std::ptrdiff_t>(end))),
        0);
    i = end;
  }
  return true;
}

void SessionWorker::PostToWindow(Actions actions, std::size_t from) {
  d_.loop.Post([&window = d_.window, &hooks = d_.hooks, actions = std::move(actions), from] {
    for (std::size_t i = from; i < actions.size(); ++i) ApplyToWindow(actions[i], window, hooks);
  });
}

bool SessionWorker::CarryOutHere(const Action& action) {
  bool going_on = true;
  std::visit(
      Overloaded{
          [&](const Sleep& s) { d_.clock.SleepMs(s.ms); },
          [&](const UserInUseMessage&) {
            d_.loop.CallFor([&window = d_.window] { window.ShowUserInUseMessage(); });
          },
          [&](const RelayBlock& r) { d_.hooks.RelayBlock(r.block, r.data_type, r.sequence); },
          [&](const FileNews& n) {
            // The day's list keeps notes and news in the order they came.
            WritePlannedNotes();
            d_.hooks.News2todayNews(n.block);
          },
          [&](const WriteSetting& w) { d_.settings.WriteSettingInteger(w.setting, w.value); },
          [&](const SetPollDelay& p) { SetPause(p.ms); },
          [&](const SwitchServer&) {
            d_.loop.Post([&hooks = d_.hooks] { hooks.ServerSwitchAsked(); });
          },
          [&](const LeaveIfEnded&) { going_on = Running(); },
          [&](const PushedFile& file) { TakePushedFile(file); },
          [](const auto&) {},  // the window's, posted
      },
      action);
  return going_on;
}

void SessionWorker::SetTimer(SessionTimer timer, bool enabled) {
  CarryOut({TimerChange{timer, enabled ? TimerOp::kStart : TimerOp::kStop, 0}});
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
  d_.loop.Post([&hooks = d_.hooks] { hooks.SessionBeginning(); });
  if (d_.connection.Connected()) d_.connection.Disconnect();  // (the beep is silent here)

  CarryOut(protocol_.Starting());
  SessionWindow& window = d_.window;
  const ControlSnapshot controls = d_.loop.CallFor([&window] { return window.ReadControls(); });
  CarryOut(protocol_.Connecting(controls));
  d_.loop.Post([&window] { window.ReleaseStatusTexts(); });

  Connect(controls);
}

void SessionWorker::Connect(const ControlSnapshot& controls) {
  std::string host = controls.server_text;
  std::uint16_t port = kDefaultPort;
  SessionHooks& hooks = d_.hooks;
  SessionWindow& window = d_.window;
  const int index = controls.server_index;
  d_.loop.CallFor([&] { hooks.GetHost_Port(index, host, port); });
  const ProxySettings proxy = d_.loop.CallFor([&window] { return window.ApplyProxySettings(); });
  d_.connection.SetTarget(host, port);
  d_.connection.SetProxy(proxy);
  peer_ = host + ":" + std::to_string(port);

  SessionStart start{d_.now(), d_.clock.NowMs(), std::nullopt};
  if (controls.auto_f10) {
    start.last_f10_update = d_.settings.ReadSettingInteger(
        settings::PackageLastF10Update(d_.state.CurrentPackageName()));
  }
  CarryOut(protocol_.Begin(start));

  // The program began to exit, or the user disconnected, while this worker
  // was getting ready.
  if (!Running()) return;
  const auto connect_start = std::chrono::steady_clock::now();
  const bool connected = d_.connection.Connect();
  Metrics().connect_time.Observe(std::chrono::steady_clock::now() - connect_start);
  (connected ? Metrics().connects_ok : Metrics().connects_failed).Add();
  // The supervisor hears of the connection before the login watchdog that
  // the protocol starts with it can run.
  if (connected) {
    connected_ = true;
    d_.loop.Post([&hooks = d_.hooks] { hooks.SessionConnected(); });
  }
  CarryOut(protocol_.ConnectResult(connected));
  if (!connected) return;
  Cycle();
}

RequestInputs SessionWorker::RequestInputsNow(const RequestNeeds& needs) {
  SessionWindow& window = d_.window;
  SharedState& s = d_.state;
  RequestInputs in;
  in.controls = d_.loop.CallFor([&window] { return window.ReadControls(); });
  in.now = d_.now();
  in.supplement_active = in.controls.supplement_active;
  in.tick_days_back = in.controls.tick_days_back;
  // Replies are judged by the supplement their request was built under.
  supplement_start_ms_ = in.controls.supplement_start_ms;
  in.package = s.CurrentPackageName();
  in.ym_package_known = !s.YmPackageFolder().empty();
  if (needs.login) {
    in.local_ip_text = d_.local_ip_text();
    in.os_code = d_.os_code();
    in.edition_code = s.edition_code;
    in.auto_news_minute = s.auto_news_minute;
  }
  if (needs.session_counter) {
    in.stored_session_counter =
        d_.settings.ReadSettingInteger(settings::PackageSessionCounter(in.package));
  }
  if (needs.one_stock) in.one_stock = s.TakeOneStock();
  return in;
}

ReplyInputs SessionWorker::ReplyInputsNow() const {
  const SharedState& s = d_.state;
  ReplyInputs in;
  in.now = d_.now();
  in.now_ms = d_.clock.NowMs();
  in.package = s.CurrentPackageName();
  in.supplement_start_ms = supplement_start_ms_;
  in.window_wanted = s.window_wanted;
  in.test_mode = s.test_mode;
  in.shutting_down = s.shutting_down;
  return in;
}

void SessionWorker::Cycle() {
  while (d_.connection.Connected() && Running()) {
    Request request = protocol_.NextRequest(RequestInputsNow(protocol_.NextRequestNeeds()));
    if (request.session_counter) d_.state.SetSessionCounter(std::move(*request.session_counter));
    CarryOut(std::move(request.actions));
    if (!Running()) return;
    const wire::SessionHeaderBytes out = wire::WriteSessionHeader(request.header);
    d_.connection.WriteAll(out);
    const auto request_sent = std::chrono::steady_clock::now();
    d_.hooks.RequestWritten(out);

    if (!Running()) return;
    // A server slow to answer leaves no note waiting for its write.
    if (planned_notes_ > 0 && !d_.connection.BytesArriveWithin(d_.next_reply_wait)) {
      WritePlannedNotes();
    }
    wire::SessionHeaderBytes in;
    d_.connection.ReadExact(in);
    Metrics().reply_latency.Observe(std::chrono::steady_clock::now() - request_sent);
    d_.hooks.ReplyHeaderRead(in);
    d_.hooks.TCPClientWork(in.size(), d_.clock.NowMs());
    const SessionHeader reply = *wire::ReadSessionHeader(in);
    if (!Running()) return;

    Step step = protocol_.OnReplyHeader(reply, ReplyInputsNow());
    if (step.kind == ReplyKind::kInvalid) return;
    Metrics().Reply(reply.req_type).Add();
    if (step.kind == ReplyKind::kLogin) {
      Metrics().Login(reply.status).Add();
      d_.loop.Post([&hooks = d_.hooks] { hooks.LoginAnswered(); });
    }
    if (!CarryOut(std::move(step.actions))) return;
    if (step.next == Next::kAfterLoginPause) {
      step = protocol_.AfterLoginPause(ReplyInputsNow());
      if (!CarryOut(std::move(step.actions))) return;
    }
    if (step.next == Next::kReadPayload) {
      const std::optional<wire::Bytes> unpacked = ReadPayload(reply, step.payload_bytes);
      if (!unpacked) return;
      ReplyInputs inputs = ReplyInputsNow();
      if (step.needs_last_notice_id) {
        inputs.last_notice_id = d_.settings.ReadSettingInteger(settings::kLsid);
      }
      step = protocol_.OnReplyPayload(*unpacked, inputs);
      if (!CarryOut(std::move(step.actions))) return;
    }
    if (step.next == Next::kLeave) return;
    if (step.next == Next::kWait) WaitForNextCycle();
  }
}

std::optional<wire::Bytes> SessionWorker::ReadPayload(const SessionHeader& reply,
                                                      std::uint32_t bytes) {
  ReceiveBuffers& b = d_.buffers;
  const std::span<std::uint8_t> payload(b.wire.data(), bytes);
  d_.connection.ReadExact(payload);
  d_.hooks.ReplyPayloadRead(payload);
  d_.hooks.TCPClientWork(payload.size(), d_.clock.NowMs());
  if (!Running()) return std::nullopt;
  std::size_t unpacked_size;
  if (reply.raw == 0) {
    const metrics::ScopedTimer timing(Metrics().unpack_time);
    unpacked_size = b.unpacker.Unpack(payload, b.unpacked);
  } else {
    std::copy(payload.begin(), payload.end(), b.unpacked.begin());
    unpacked_size = payload.size();
  }
  return wire::Bytes(b.unpacked.data(), unpacked_size);
}

void SessionWorker::SetPause(std::uint32_t ms) {
  pause_ms_ = ms;
  // A request the page made before this reply is over with it.
  pause_request_seen_ = d_.state.LastPauseRequest().number;
}

void SessionWorker::TakePauseRequest() {
  const PauseRequest asked = d_.state.LastPauseRequest();
  if (asked.number == pause_request_seen_) return;
  pause_request_seen_ = asked.number;
  pause_ms_ = asked.ms;
}

void SessionWorker::WaitForNextCycle() {
  TakePauseRequest();
  const Pace pace = PaceOf(pause_ms_);
  pause_ms_ = pace.wait_ms;
  // The notes are written while the server's pace leaves time; those of
  // replies that follow at once are written together.
  if (pause_ms_ > 0) WritePlannedNotes();
  const std::uint64_t start = d_.clock.NowMs();
  // The page may change the pause while it lasts.
  while (d_.clock.NowMs() - start < pause_ms_) {
    if (d_.state.OneStockPending() || !Running()) return;
    d_.clock.SleepMs(pace.step_ms);
    TakePauseRequest();
  }
}

void SessionWorker::End() {
  if (d_.connection.Connected()) d_.connection.Disconnect();
  WritePlannedNotes();
  CarryOut(protocol_.Ending());
  d_.loop.Post([&hooks = d_.hooks, connected = connected_] { hooks.SessionEnded(connected); });
}

// Each note is checked and planned as it comes, so that an exit, which
// stops the checks, finds nothing unchecked; only the writes wait.
void SessionWorker::StageNote(const PushedFile& file) {
  StagingDisk staging(d_.disk);
  if (!StorePeerFile(file.info_note, file.data, staging)) return;
  platform::RunAbsorbing("session", "planning an info-mine note",
                         [&] { d_.hooks.PlanInfoNote(file.info_note); });
  if (++planned_notes_ >= kMostPlannedNotes) WritePlannedNotes();
}

void SessionWorker::WritePlannedNotes() {
  if (planned_notes_ == 0) return;
  planned_notes_ = 0;
  platform::RunAbsorbing("session", "writing the info-mine notes",
                         [&] { d_.hooks.WritePlannedInfoNotes(); });
}

void SessionWorker::TakePushedFile(const PushedFile& file) {
  if (!file.info_note.empty()) StageNote(file);
  if (file.path.empty()) return;
  const bool stored = file.store && StorePeerFile(file.path, file.data);
  const bool run = file.run == RunPushed::kAsItIs || (file.run == RunPushed::kOnceStored && stored);
  if (run) RunPushedFile(file.path, file.is_update);
  if (!file.message_copy.empty() && stored) KeepMessageCopy(file.message_copy, file.data);
  if (file.delete_after && stored) {
    d_.clock.SleepMs(1000);
    platform::RunAbsorbing("session", "deleting a pushed file",
                           [&] { platform::RemovePeerFile(PeerAreaOf(file.path), file.path); });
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
  return StorePeerFile(path, bytes, d_.disk);
}

bool SessionWorker::StorePeerFile(const std::filesystem::path& path, wire::Bytes bytes,
                                  platform::Disk& disk) {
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
    platform::WritePeerFile(area, path, bytes, disk);
    stored = true;
  });
  return stored;
}

void SessionWorker::KeepMessageCopy(const std::filesystem::path& copy, wire::Bytes bytes) {
  if (!StorePeerFile(copy, bytes)) return;
  DropOldMessageCopies(copy.parent_path());
  SessionHooks& hooks = d_.hooks;
  SessionWindow& window = d_.window;
  d_.loop.Post([&hooks, &window, copy] {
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
  d_.loop.Post([&hooks = d_.hooks] { hooks.Disconnect(); });
}

}  // namespace tovik::session
