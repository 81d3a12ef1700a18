// The session worker: one run per connection attempt, on a thread of its
// own. It connects to the chosen quote server, logs in and runs the strict
// one-request-one-reply cycle at the server's pace until the session ends,
// then runs the end steps. What to send and what each reply means is the
// session protocol's (session_protocol.h); the worker does the I/O around
// it and carries out what the protocol asks for. It never touches the window
// itself: changes are posted to the UI loop, control states are read by a
// call that waits.
//
// At most one worker runs at a time (the supervisor's rule); the buffers it
// fills are allocated once and lent to every run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "platform/disk.h"
#include "platform/peer_files.h"
#include "platform/shell_action.h"
#include "platform/sleep_clock.h"
#include "platform/ui_loop.h"
#include "session/quote_connection.h"
#include "session/session_hooks.h"
#include "session/session_protocol.h"
#include "session/session_state.h"
#include "session/session_window.h"
#include "settings/settings_store.h"
#include "wire/file_record.h"
#include "wire/packed_block.h"
#include "wire/receive_buffer.h"
#include "wire/session_header.h"

namespace tovik::session {

// The payload as read from the wire, and the unpacked payload (the receive
// buffer the relay and the news filing read during the worker's calls).
struct ReceiveBuffers {
  wire::ReceiveBuffer wire;
  wire::ReceiveBuffer unpacked;
  wire::BlockUnpacker unpacker;
};

struct WorkerDeps {
  platform::UiLoop& loop;
  SessionWindow& window;
  SessionHooks& hooks;
  SharedState& state;
  const settings::SettingsStore& settings;
  QuoteConnection& connection;
  ReceiveBuffers& buffers;
  platform::SleepClock& clock;
  platform::ShellAction& shell;
  SessionFolders folders;
  // Local wall time (taken as Beijing time).
  std::function<platform::DateTime()> now = platform::NowLocal;
  // The local IPv4 address and the OS code sent at login.
  std::function<std::string()> local_ip_text;
  std::function<std::uint8_t()> os_code;
  // Where pushed files are written (tests fail writes on purpose).
  platform::Disk& disk = platform::RealDisk();
  // How long the notes planned wait for the next reply after its request
  // before they are written, so that the notes of replies that follow at
  // once are written together. Tests that count the writes lengthen it: a
  // loaded machine can take this long to answer over loopback.
  std::chrono::milliseconds next_reply_wait{20};
};

class SessionWorker {
 public:
  // The notes of a run of replies written together at most.
  static constexpr std::size_t kMostPlannedNotes = 64;

  explicit SessionWorker(WorkerDeps deps);
  // The thread body: start steps, the cycle, the end steps. Never throws.
  void Run();
  // This session is no longer wanted: the worker leaves its cycle at the
  // next step (a read it waits in ends when the connection is closed).
  // The runner's, from the UI thread.
  void Stop() { stop_requested_ = true; }

 private:
  bool Running() const;
  void RunSession();
  void Connect(const ControlSnapshot& controls);
  void Cycle();
  RequestInputs RequestInputsNow(const RequestNeeds& needs);
  ReplyInputs ReplyInputsNow() const;
  // Reads the reply's payload and unpacks it as its header says; nothing
  // when the session ended meanwhile.
  std::optional<wire::Bytes> ReadPayload(const wire::SessionHeader& reply, std::uint32_t bytes);
  void WaitForNextCycle();
  // The server's pace, or the pause the supplement page asked for since.
  void SetPause(std::uint32_t ms);
  void TakePauseRequest();
  void End();

  // Carries out the protocol's actions in order: the window's on the UI
  // thread (those that come one after another in one post), the others
  // here. False when the session was ended at a point where the protocol
  // leaves then.
  bool CarryOut(Actions actions);
  // Posts the window's actions from `from` on (all of them are the window's).
  void PostToWindow(Actions actions, std::size_t from);
  bool CarryOutHere(const Action& action);
  void SetTimer(SessionTimer timer, bool enabled);

  // Pushed files: stored, run, copied and deleted as the protocol says.
  void TakePushedFile(const PushedFile& file);
  // Stages an info-mine note and hands it on to be planned; the notes are
  // written before a pause at the server's pace, when the next reply is
  // slow to come, at kMostPlannedNotes, before a news text and at the
  // session's end.
  void StageNote(const PushedFile& file);
  void WritePlannedNotes();
  // The folder below which a pushed file at `path` may be written (empty
  // when none of the program's folders holds it) and the state folder.
  platform::PeerFileArea PeerAreaOf(const std::filesystem::path& path) const;
  // Writes a file for the server beside its old one and renames it over
  // it; a refused or failed write is logged and skipped (the old file stays
  // as it was), and the session goes on.
  bool StorePeerFile(const std::filesystem::path& path, wire::Bytes bytes);
  bool StorePeerFile(const std::filesystem::path& path, wire::Bytes bytes, platform::Disk& disk);
  void KeepMessageCopy(const std::filesystem::path& copy, wire::Bytes bytes);
  bool VerifiedForRunning(const std::filesystem::path& path, bool is_update) const;
  void RunPushedFile(const std::filesystem::path& path, bool is_update);

  WorkerDeps d_;
  SessionProtocol protocol_;
  std::string peer_;                       // host:port of this session, for the log
  bool connected_ = false;                 // this session's connection stood
  std::uint64_t supplement_start_ms_ = 0;  // of the last request's snapshot
  std::atomic<bool> stop_requested_{false};
  std::size_t planned_notes_ = 0;  // handed on since the last write
  // The pause after a reply, and the page's last request taken into it.
  std::uint32_t pause_ms_ = 50;
  std::uint32_t pause_request_seen_ = 0;
};

}  // namespace tovik::session
