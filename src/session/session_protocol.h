// The quote session's decisions, with no I/O: from its state it gives the
// next request, and from each reply (its header, then its payload) what is
// to be done, as plain data that the session worker carries out in order.
// It never touches a socket, a clock, a thread, the UI loop or a file: what
// it needs to know of them (control states, settings, the time) comes in as
// values, and what it wants done goes out as actions.
//
// One protocol serves one session attempt, on the worker's thread (it is not
// thread-safe). Byte views in the actions (a block to relay, a pushed file's
// bytes) point into the payload handed to OnReplyPayload and are valid while
// that payload is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/date_time.h"
#include "session/session_state.h"
#include "session/session_window.h"
#include "settings/settings_catalogue.h"
#include "wire/bytes.h"
#include "wire/session_header.h"
#include "wire/web_notice.h"

namespace tovik::session {

// The folders pushed files go to.
struct SessionFolders {
  std::filesystem::path home;       // for a server's own (Windows-style) paths
  std::filesystem::path data_root;  // with its temp and Data folders
  std::filesystem::path windows;
  std::filesystem::path system;
  std::filesystem::path package;  // the Huitianqi package's folder, if installed
};

// ---- Actions: the window's, carried out on the UI thread ------------------

struct ShowStatus {
  int panel = 0;
  std::string text;
  friend bool operator==(const ShowStatus&, const ShowStatus&) = default;
};

enum class TimerOp {
  kStart,
  kStop,
  kStartIfStopped,
  kSetInterval,  // the interval alone; running or not, it stays so
  kRestart,      // stopped, given the interval, started
};

struct TimerChange {
  SessionTimer timer = SessionTimer::kAutoReCnt;
  TimerOp op = TimerOp::kStart;
  std::uint32_t interval_ms = 0;  // kSetInterval and kRestart
  friend bool operator==(const TimerChange&, const TimerChange&) = default;
};

enum class WindowStep {
  kSessionStarting,       // SessionWindow::ShowSessionStarting
  kConnectedStatus,       // SessionWindow::ConnectedStatus
  kDisConnectedStatus,    // SessionWindow::DisConnectedStatus
  kHideWindow,            // SessionWindow::HideWindow
  kStopSupplement,        // SessionHooks::StopSupplement
  kClearPendingWebNotice  // SessionHooks::ClearPendingWebNotice
};

// The supplement page's gauge: its maximum, and its position while it works.
struct Gauge {
  int max = 0;
  std::optional<int> position;
  friend bool operator==(const Gauge&, const Gauge&) = default;
};

// A web notice taken: its address is opened after a delay (SetPendingWebNotice).
struct PendingWebNotice {
  std::string url;
  friend bool operator==(const PendingWebNotice&, const PendingWebNotice&) = default;
};

// ---- Actions: carried out on the worker's thread ---------------------------

struct Sleep {
  std::uint32_t ms = 0;
  friend bool operator==(const Sleep&, const Sleep&) = default;
};

// The message box of a user number in use elsewhere; the worker waits until
// it is closed.
struct UserInUseMessage {
  friend bool operator==(const UserInUseMessage&, const UserInUseMessage&) = default;
};

// An unpacked payload for the engine clients (RelayBlock).
struct RelayBlock {
  std::uint32_t data_type = 0;
  std::uint32_t sequence = 0;
  wire::Bytes block;
};

// A news text block for the day's news files (News2todayNews).
struct FileNews {
  wire::Bytes block;
};

struct WriteSetting {
  settings::IntSetting setting;
  std::int32_t value = 0;
};

// The worker's pause after this reply, which the supplement page may
// change while it lasts (SharedState::AskForPause).
struct SetPollDelay {
  std::uint32_t ms = 0;
  friend bool operator==(const SetPollDelay&, const SetPollDelay&) = default;
};

// The supervisor is to try another server next (SessionHooks::ServerSwitchAsked).
struct SwitchServer {
  friend bool operator==(const SwitchServer&, const SwitchServer&) = default;
};

// The session may have been ended from outside (a disconnect, the exit)
// while the steps before ran: the worker leaves here when it was.
struct LeaveIfEnded {
  friend bool operator==(const LeaveIfEnded&, const LeaveIfEnded&) = default;
};

// When a pushed file is run.
enum class RunPushed {
  kNo,
  kOnceStored,  // the file this session stored
  kAsItIs,      // an action that never stores runs the file already there
};

// A file the server pushed (RT_FILE). An info-mine note is stored at
// info_note and handed on to be filed. The file goes to `path` (empty: the
// server's folder maps to no local folder, and nothing more happens); every
// step after storing is taken only on a file this session stored, but a run
// kAsItIs. Nothing received runs without the publisher's signature.
struct PushedFile {
  wire::Bytes data;
  std::filesystem::path info_note;  // empty: not a note, or notes are not wanted
  std::filesystem::path path;
  bool store = false;
  RunPushed run = RunPushed::kNo;
  bool is_update = false;              // run with "AUTO", then the session ends
  std::filesystem::path message_copy;  // a copy of a message text for display (empty: none)
  bool delete_after = false;           // a second after storing
};

using Action = std::variant<ShowStatus, TimerChange, WindowStep, Gauge, PendingWebNotice, Sleep,
                            UserInUseMessage, RelayBlock, FileNews, WriteSetting, SetPollDelay,
                            SwitchServer, LeaveIfEnded, PushedFile>;
using Actions = std::vector<Action>;

// The first five kinds are the window's: the worker posts them to the UI
// loop (consecutive ones in one post); the others it carries out itself.
bool IsWindowAction(const Action& action);

// ---- Inputs ----------------------------------------------------------------

// What a session start needs to know besides the controls.
struct SessionStart {
  platform::DateTime now;    // local wall time
  std::uint64_t now_ms = 0;  // the worker clock
  // The package's last automatic F10 update (Unix seconds), read when the
  // F10 check box is on.
  std::optional<std::int32_t> last_f10_update;
};

// What the next request reads besides its inputs' common part.
struct RequestNeeds {
  bool login = false;            // local_ip_text, os_code, edition_code, auto_news_minute
  bool session_counter = false;  // stored_session_counter
  bool one_stock = false;        // a waiting single-stock request may be taken
};

struct RequestInputs {
  ControlSnapshot controls;  // read for this cycle
  platform::DateTime now;
  bool supplement_active = false;
  std::uint8_t tick_days_back = 0;
  std::string package;  // the current package's name
  bool ym_package_known = false;
  // The login only.
  std::string local_ip_text;
  std::uint8_t os_code = 0;
  std::int32_t edition_code = 0;
  int auto_news_minute = 0;
  // Request 2 only: the package's stored session count.
  std::int32_t stored_session_counter = 0;
  // A single-stock request taken for this request (RequestNeeds::one_stock).
  std::optional<OneStockRequest> one_stock;
};

struct ReplyInputs {
  platform::DateTime now;
  std::uint64_t now_ms = 0;  // the worker clock
  std::string package;       // the current package's name
  std::uint64_t supplement_start_ms = 0;
  bool window_wanted = false;
  bool test_mode = false;
  bool shutting_down = false;
  // The web notice taken last (the stored "lsid"), when the step asked for it.
  std::int32_t last_notice_id = wire::kNoNoticeYet;
};

// ---- Outputs ----------------------------------------------------------------

struct Request {
  wire::SessionHeader header;  // as it goes out
  // The session count this request sent, for the exit to store back.
  std::optional<PackageSessionCount> session_counter;
  Actions actions;  // before it is written
};

enum class ReplyKind { kInvalid, kLogin, kData };

enum class Next {
  kReadPayload,  // read payload_bytes, unpack them as the header's Raw says, OnReplyPayload
  kWait,         // the next request once the pause (PaceOf) is over
  kAtOnce,       // the next request at once
  kLeave,        // the session ends
  // The login's pause is over: AfterLoginPause, with inputs read now, says
  // what follows (the user may have asked for the window meanwhile).
  kAfterLoginPause,
};

struct Step {
  ReplyKind kind = ReplyKind::kInvalid;
  Actions actions;
  Next next = Next::kLeave;
  std::uint32_t payload_bytes = 0;    // kReadPayload
  bool needs_last_notice_id = false;  // kReadPayload: ReplyInputs::last_notice_id is read
};

// The pause before the next request: its length, and the steps it is slept
// in (it ends early at a single-stock request or the session's end).
struct Pace {
  std::uint32_t wait_ms = 0;
  std::uint32_t step_ms = 1;
  friend bool operator==(const Pace&, const Pace&) = default;
};
// For a poll delay (a reply's Stamp, or what the supplement page asked for
// since): above 8000 ms it is 50 ms.
Pace PaceOf(std::uint32_t poll_delay_ms);

class SessionProtocol {
 public:
  explicit SessionProtocol(SessionFolders folders);

  // The start steps, before the controls are read.
  Actions Starting();
  // The controls read for the start: the connecting status.
  Actions Connecting(const ControlSnapshot& controls);
  // The connection is about to be made: the session's state starts afresh.
  Actions Begin(const SessionStart& start);
  // After the connection attempt; a failed one ends the session.
  Actions ConnectResult(bool connected);

  RequestNeeds NextRequestNeeds() const;
  Request NextRequest(RequestInputs inputs);
  // A reply's header. A data reply whose payload is to be read says so
  // (Next::kReadPayload); its payload, unpacked, then goes to OnReplyPayload.
  Step OnReplyHeader(const wire::SessionHeader& reply, const ReplyInputs& inputs);
  // The unpacked payload (empty when it did not unpack) of the reply last given.
  Step OnReplyPayload(wire::Bytes unpacked, const ReplyInputs& inputs);
  // After an accepted login's pause (Next::kAfterLoginPause).
  Step AfterLoginPause(const ReplyInputs& inputs);

  // The end steps, after the connection is closed.
  Actions Ending();

 private:
  std::string ServerNumber() const;
  void LoginReply(const wire::SessionHeader& reply, Step& step);
  void DataReplyHeader(const wire::SessionHeader& reply, const ReplyInputs& in, Step& step);
  void TakeWebNotice(wire::Bytes unpacked, const ReplyInputs& in, Actions& out);
  std::int32_t Dispatch(wire::Bytes unpacked, const ReplyInputs& in, Actions& out);
  void TakePushedFile(wire::Bytes unpacked, const ReplyInputs& in, Actions& out);
  // The end of a data reply that goes on: the activity and heartbeat panels.
  void FinishDataReply(std::int32_t record_count, std::size_t unpacked_size, const ReplyInputs& in,
                       Step& step);
  std::uint8_t AmountFor(std::uint8_t kind, std::uint8_t tick_days_back) const;

  const SessionFolders folders_;
  ControlSnapshot controls_;     // read for the current cycle
  wire::SessionHeader request_;  // the latest request, as sent
  wire::SessionHeader reply_;  // the latest reply (its progress goes back while a supplement runs)
  // The server's state of our pending work, sent back with every request.
  std::uint8_t want_f10_ = 0;
  std::uint8_t want_init_ = 0;
  std::uint8_t want_minute_ = 0;
  std::uint32_t request_number_ = 0;  // of the latest request; 0 before the first
  int cycle_minute_ = 0;
  std::uint64_t last_data_reply_ms_ = 0;
  std::int64_t minute_quote_count_ = 0;
  int last_panel3_minute_ = 0;
  std::string panel3_text_;
  std::string last_session_text_;  // shown in panel 2 at the end
};

}  // namespace tovik::session
