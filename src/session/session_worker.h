// The session worker: one run per connection attempt, on a thread of its
// own. It connects to the chosen quote server, logs in and runs the strict
// one-request-one-reply cycle at the server's pace until the session ends,
// then runs the end steps. It never touches the window itself: changes are
// posted to the UI loop, control states are read by a call that waits.
//
// At most one worker runs at a time (the supervisor's rule); the buffers it
// fills are allocated once and lent to every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "session/session_state.h"
#include "session/session_window.h"
#include "settings/settings_store.h"
#include "wire/file_record.h"
#include "wire/packed_block.h"
#include "wire/session_header.h"

namespace tovik::session {

// The payload as read from the wire, and the unpacked payload (the receive
// buffer the relay and the news filing read during the worker's calls).
struct ReceiveBuffers {
  ReceiveBuffers();
  std::vector<std::uint8_t> wire;
  std::vector<std::uint8_t> unpacked;
  wire::BlockUnpacker unpacker;
};

// The folders pushed files go to.
struct SessionFolders {
  std::filesystem::path home;       // for a server's own (Windows-style) paths
  std::filesystem::path data_root;  // with its temp and Data folders
  std::filesystem::path windows;
  std::filesystem::path system;
  std::filesystem::path package;  // the Huitianqi package's folder, if installed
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
};

class SessionWorker {
 public:
  explicit SessionWorker(WorkerDeps deps);
  // The thread body: start steps, the cycle, the end steps. Never throws.
  void Run();

 private:
  enum class Next { kContinue, kContinueAtOnce, kLeave };

  bool Running() const;
  void Post(std::function<void()> work);
  void ShowStatus(std::string text, int panel);
  void SetTimer(SessionTimer timer, bool enabled);
  void RestartTimer(SessionTimer timer, std::uint32_t interval_ms);
  std::string ServerNumber() const;
  std::string LongTimeText() const;

  void RunSession();
  void Connect();
  void Cycle();
  wire::SessionHeader BuildRequest();
  // The Amount of a request of this kind: the tick day offset for ticks,
  // else the supplement page's amount item.
  std::uint8_t AmountFor(std::uint8_t kind) const;
  Next LoginResult(const wire::SessionHeader& reply);
  Next DataReply(const wire::SessionHeader& request, const wire::SessionHeader& reply);
  std::size_t ReadPayload(const wire::SessionHeader& reply);
  void TakeWebNotice(std::size_t unpacked_size);
  std::int32_t Dispatch(const wire::SessionHeader& reply, std::size_t unpacked_size);
  void PushedFile(std::size_t unpacked_size);
  void ShowDataActivity(const wire::SessionHeader& reply, std::int32_t record_count,
                        std::size_t unpacked_size);
  void WaitForNextCycle();
  void End();

  bool WantF10AtStart() const;
  // The folder below which a pushed file at `path` may be written (empty
  // when none of the program's folders holds it) and the state folder.
  platform::PeerFileArea PeerAreaOf(const std::filesystem::path& path) const;
  // Writes a file for the server beside its old one and renames it over
  // it; a refused or failed write is logged and skipped (the old file stays
  // as it was), and the session goes on.
  bool StorePeerFile(const std::filesystem::path& path, wire::Bytes bytes);
  void KeepMessageCopy(const wire::FileRecord& record);
  bool VerifiedForRunning(const std::filesystem::path& path, bool is_update) const;
  void RunPushedFile(const std::filesystem::path& path, bool is_update);

  WorkerDeps d_;
  ControlSnapshot controls_;
  std::string peer_;            // host:port of this session, for the log
  wire::SessionHeader header_;  // the latest reply (its progress goes back while a supplement runs)
  // The server's state of our pending work, sent back with every request.
  std::uint8_t want_f10_ = 0;
  std::uint8_t want_init_ = 0;
  std::uint8_t want_minute_ = 0;
  std::uint32_t request_counter_ = 0;
  std::uint32_t reply_counter_ = 0;
  int cycle_minute_ = 0;
  std::uint64_t last_data_reply_ms_ = 0;
  std::int64_t minute_quote_count_ = 0;
  int last_panel3_minute_ = 0;
  std::string panel3_text_;
  std::string last_session_text_;
};

// The supervisor's and the window's disconnect: the session is no longer
// wanted, and a read waiting on the connection ends at once.
void DisconnectSession(SharedState& state, QuoteConnection& connection);

}  // namespace tovik::session
