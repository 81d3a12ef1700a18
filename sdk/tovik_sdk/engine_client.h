// The far end of the relay, as an engine library is: it finds the program's
// main window through HNDL in the program's registry, registers a window of
// its own on the window-message bus, keeps itself alive, and receives every
// market-data frame the program relays.
//
// Threads: the client owns a bus whose receiving threads run its window's
// messages inline, so the FrameHandler is called on one of those threads,
// never on the caller's; it must not block for long (the program's worker
// waits for it) and must copy what it keeps. A thread of the client's own
// sends the periodic keep-alive. Every public method may be called from any
// thread; only Register must not be called from inside the FrameHandler,
// since the program's reply would have to arrive on the thread that waits.
// The program sends the 1000 before it answers a registration: since the
// window's messages never run on a thread that waits in a send, Register
// gets the 1000 while it waits (a client whose window runs on its sending
// thread must serve sends while it waits; see src/platform/README.md).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_annotations.h"
#include "platform/window_bus.h"
#include "wire/engine_client_slot.h"

namespace tovik::sdk {

struct EngineClientOptions {
  std::filesystem::path state_dir;    // the program's state folder: its registry.db gives HNDL
  std::filesystem::path runtime_dir;  // the bus's runtime folder
  std::int32_t package_kind = 0;
  // The host executable's name with a four-character extension, as packages send it.
  std::string host_exe_name = "tovik-tap.exe";
  std::string package_folder;  // sent for kind 7 only
  // The host program's main window. 0: the client's own window stands for
  // it, and the program's close request to the host (it sends one every
  // second while a program update installs) calls on_close_request, on
  // one of the client's threads.
  std::uint32_t host_window = 0;
  std::function<void()> on_close_request;
  std::int32_t interface_version = 278;
  // Well within the program's 180 s; the first keep-alive goes right after
  // registering, since the program closes 20 s after its start without one.
  std::chrono::milliseconds keep_alive_every{std::chrono::seconds(60)};
  // How long Register waits for the program's 1000 message.
  std::chrono::milliseconds register_wait{std::chrono::seconds(5)};
  // The program numbers the blocks it relays (the relay sequence, in each
  // block message's lParam) and names its run (the relay session, in the
  // 1000's lParam). Called on a receiving thread, before the block's
  // FrameHandler call: on_gap when numbers were skipped (blocks the program
  // sent while this client was marked slow), with the first missing number
  // and how many; on_restart when a registration brings another session
  // (the program started again; its numbering starts afresh, no gap). The
  // first block after a registration is never a gap.
  std::function<void(std::uint32_t first_missing, std::uint32_t count)> on_gap;
  std::function<void(std::uint32_t old_session, std::uint32_t new_session)> on_restart;
};

// What the numbering showed so far.
struct RelayContinuity {
  std::uint32_t session = 0;        // the program's relay session; 0: not told
  std::uint32_t last_sequence = 0;  // of the last block; 0: none since registering
  std::uint64_t gaps = 0;           // on_gap calls
  std::uint64_t missed_blocks = 0;  // their counts summed
  std::uint64_t restarts = 0;       // on_restart calls
};

class EngineClient {
 public:
  // frame = the leading int32 and the block content; valid only during the call.
  using FrameHandler =
      std::function<void(std::uint32_t data_type, std::span<const std::uint8_t> frame)>;

  // Opens the bus (creating the runtime folder); sends nothing yet.
  EngineClient(EngineClientOptions options, FrameHandler on_frame);
  ~EngineClient();  // leaves if registered, stops the keep-alive thread, closes the window
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // Reads HNDL, opens the client's window (once; later calls reuse it),
  // sends the registration record and waits up to register_wait for the
  // 1000 message. True when registered; false when there is no program (no
  // registry, no HNDL, the window is gone), no 1000 came, or an 886 came
  // with it (the program refused the interface version). Registering again
  // while registered is allowed: the program keeps the client's slot.
  bool Register();

  // Messages to the main window; each returns whether the window took it
  // (false before Register found the program, or when the send failed).
  bool KeepAlive();
  bool ShowMainWindow();
  bool HideMainWindow();
  // A request for one stock's minute data (kind 1), ticks (5) or what the
  // program's options choose (101). There is no reply; data comes as frames.
  bool RequestData(std::string_view market, std::string_view code, std::int32_t kind);
  // Tells the program the client is gone; sent even when not registered.
  bool Leave();

  bool Registered() const;
  // An 886 arrived: the interface version was refused, or the program is exiting.
  bool Rejected() const;
  platform::WindowHandle Window() const;
  platform::WindowHandle MainWindow() const;  // from HNDL at the last Register; 0 before
  std::map<std::uint32_t, std::uint64_t> FrameCounts() const;  // frames per data-type code
  RelayContinuity Continuity() const;
  // Whether the main window found at the last Register still exists (false
  // after the program ended or was killed: Register again).
  bool MainWindowAlive() const;

  // The registration record as Register sends it (also the body of a data request).
  wire::EngineClientSlot RegistrationRecord() const;

 private:
  std::int32_t OnMessage(const platform::WindowMessage& message);
  void OnRegistered(std::uint32_t session);
  void CheckSequence(std::uint32_t sequence);
  bool SendToMain(const platform::WindowMessage& message);
  bool SendClientMessage(std::uint32_t code);
  platform::WindowHandle ReadMainWindow() const;
  void KeepAliveLoop();

  const EngineClientOptions options_;
  const FrameHandler on_frame_;

  platform::Mutex register_mutex_;  // one Register at a time
  mutable platform::Mutex mutex_;
  std::condition_variable changed_;
  platform::WindowHandle window_ GUARDED_BY(mutex_) = 0;
  platform::WindowHandle main_window_ GUARDED_BY(mutex_) = 0;
  bool registered_ GUARDED_BY(mutex_) = false;
  bool rejected_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::uint32_t, std::uint64_t> frame_counts_ GUARDED_BY(mutex_);
  RelayContinuity continuity_ GUARDED_BY(mutex_);

  // Declared last: destroyed first, so that no message is handled while
  // the members above are going away.
  std::unique_ptr<platform::WindowBus> bus_;
  std::thread keep_alive_thread_;
};

}  // namespace tovik::sdk
