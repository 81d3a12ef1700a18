#include "tovik_sdk/engine_client.h"

#include <exception>
#include <system_error>
#include <utility>

#include "platform/registry_store.h"
#include "settings/settings_catalogue.h"

namespace tovik::sdk {
namespace {

using platform::WindowHandle;
using platform::WindowMessage;

WindowMessage CopyData(std::uint32_t dw_data, const wire::EngineClientSlot& record,
                       WindowHandle sender) {
  WindowMessage message;
  message.message = platform::WM_COPYDATA;
  message.wparam = sender;  // as on Windows: the sending window
  message.dw_data = dw_data;
  message.data = record.bytes;
  return message;
}

}  // namespace

EngineClient::EngineClient(EngineClientOptions options, FrameHandler on_frame)
    : options_(std::move(options)), on_frame_(std::move(on_frame)) {
  // An empty dispatcher: the window's messages run on the bus's receiving
  // threads, never on a thread that waits in a send, so the program's 1000
  // reaches the window while Register waits for the registration's reply.
  bus_ = std::make_unique<platform::WindowBus>(options_.runtime_dir, platform::Dispatcher{});
  keep_alive_thread_ = std::thread([this] { KeepAliveLoop(); });
}

EngineClient::~EngineClient() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  keep_alive_thread_.join();
  if (Registered()) Leave();
  bus_.reset();
}

bool EngineClient::Register() {
  platform::MutexLock serial(register_mutex_);
  const WindowHandle main = ReadMainWindow();
  WindowHandle window = 0;
  bool renewal = false;
  {
    platform::MutexLock lock(mutex_);
    // Still registered with the same program: it keeps the slot and sends no
    // second 1000, so the record is only refreshed.
    renewal = registered_ && main == main_window_;
    if (!renewal) registered_ = false;
    rejected_ = false;
    main_window_ = main;
    window = window_;
  }
  if (main == 0) return false;
  if (window == 0) {
    window = bus_->CreateWindow("", [this](const WindowMessage& m) { return OnMessage(m); });
    platform::MutexLock lock(mutex_);
    window_ = window;
  }
  if (!SendToMain(CopyData(wire::kRegisterDwData, RegistrationRecord(), window))) return false;
  {
    platform::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + options_.register_wait;
    while (!registered_ && !rejected_ && !stopping_ && lock.WaitUntil(changed_, deadline)) {
    }
    if (rejected_ || !registered_) return false;
  }
  if (!renewal) KeepAlive();
  return true;
}

bool EngineClient::KeepAlive() { return SendClientMessage(wire::kClientKeepAlive); }
bool EngineClient::ShowMainWindow() { return SendClientMessage(wire::kClientShow); }
bool EngineClient::HideMainWindow() { return SendClientMessage(wire::kClientHide); }

bool EngineClient::RequestData(std::string_view market, std::string_view code, std::int32_t kind) {
  wire::EngineClientSlot record = RegistrationRecord();
  record.SetRequestFlag(1);
  record.SetRequestMarket(market);
  record.SetRequestCode(code);
  record.SetRequestKind(kind);
  return SendToMain(CopyData(wire::kDataRequestDwData, record, Window()));
}

bool EngineClient::Leave() {
  const bool sent = SendClientMessage(wire::kClientLeave);
  platform::MutexLock lock(mutex_);
  registered_ = false;
  return sent;
}

bool EngineClient::Registered() const {
  platform::MutexLock lock(mutex_);
  return registered_;
}

bool EngineClient::Rejected() const {
  platform::MutexLock lock(mutex_);
  return rejected_;
}

platform::WindowHandle EngineClient::Window() const {
  platform::MutexLock lock(mutex_);
  return window_;
}

platform::WindowHandle EngineClient::MainWindow() const {
  platform::MutexLock lock(mutex_);
  return main_window_;
}

std::map<std::uint32_t, std::uint64_t> EngineClient::FrameCounts() const {
  platform::MutexLock lock(mutex_);
  return frame_counts_;
}

wire::EngineClientSlot EngineClient::RegistrationRecord() const {
  wire::EngineClientSlot record;
  record.SetInterfaceVersion(options_.interface_version);
  record.SetClientWnd(Window());
  record.SetPackageKind(options_.package_kind);
  record.SetHostWnd(options_.host_window != 0 ? options_.host_window : Window());
  record.SetHostExeName(options_.host_exe_name);
  if (options_.package_kind == wire::kPackageYm) record.SetPackageFolder(options_.package_folder);
  return record;
}

std::int32_t EngineClient::OnMessage(const WindowMessage& message) {
  if (message.message == platform::WM_CLOSE) {
    if (options_.on_close_request) options_.on_close_request();
    return 0;
  }
  if (message.message != platform::WM_COPYDATA) return 0;
  switch (message.wparam) {
    case wire::kToClientRegistered: OnRegistered(message.lparam); break;
    case wire::kToClientRejected: {
      platform::MutexLock lock(mutex_);
      registered_ = false;
      rejected_ = true;
      break;
    }
    case wire::kToClientBlock: {
      {
        platform::MutexLock lock(mutex_);
        ++frame_counts_[message.dw_data];
      }
      CheckSequence(message.lparam);
      // A handler's failure must not take the bus's thread down with it.
      try {
        if (on_frame_) on_frame_(message.dw_data, message.data);
      } catch (const std::exception&) {
      }
      return 0;
    }
    default: return 0;
  }
  changed_.notify_all();
  return 0;
}

void EngineClient::OnRegistered(std::uint32_t session) {
  std::uint32_t old_session = 0;
  {
    platform::MutexLock lock(mutex_);
    registered_ = true;
    // Whatever came before, the next block starts the count afresh.
    continuity_.last_sequence = 0;
    old_session = continuity_.session;
    // A program that names no session (0) cannot be told apart from its
    // earlier runs.
    if (session == 0 || session == old_session) return;
    continuity_.session = session;
    if (old_session == 0) return;
    ++continuity_.restarts;
  }
  if (!options_.on_restart) return;
  try {
    options_.on_restart(old_session, session);
  } catch (const std::exception&) {
  }
}

void EngineClient::CheckSequence(std::uint32_t sequence) {
  // An unnumbered block (0) neither opens nor closes a gap.
  if (sequence == 0) return;
  std::uint32_t first_missing = 0;
  std::uint32_t missed = 0;
  {
    platform::MutexLock lock(mutex_);
    const std::uint32_t last = continuity_.last_sequence;
    continuity_.last_sequence = sequence;
    // Modular: the numbering wraps from 2^32-1 to 1 (0 is no number). A
    // number behind the last one (only a program that started again, before
    // its 1000 came) starts afresh.
    const bool wrapped = sequence < last;
    const std::uint32_t step = sequence - last - (wrapped ? 1u : 0u);
    if (last == 0 || step <= 1 || step >= 0x8000'0000u) return;
    first_missing = last + 1 == 0 ? 1 : last + 1;
    missed = step - 1;
    ++continuity_.gaps;
    continuity_.missed_blocks += missed;
  }
  if (!options_.on_gap) return;
  try {
    options_.on_gap(first_missing, missed);
  } catch (const std::exception&) {
  }
}

RelayContinuity EngineClient::Continuity() const {
  platform::MutexLock lock(mutex_);
  return continuity_;
}

bool EngineClient::MainWindowAlive() const {
  const WindowHandle main = MainWindow();
  return main != 0 && bus_->IsWindow(main);
}

bool EngineClient::SendToMain(const WindowMessage& message) {
  const WindowHandle main = MainWindow();
  if (main == 0) return false;
  return bus_->SendMessage(main, message, Window()).has_value();
}

bool EngineClient::SendClientMessage(std::uint32_t code) {
  WindowMessage message;
  message.message = wire::WM_ENGINECLIENT;
  message.wparam = code;
  message.lparam = Window();
  return SendToMain(message);
}

platform::WindowHandle EngineClient::ReadMainWindow() const {
  const std::filesystem::path file = platform::RegistryStore::FileIn(options_.state_dir);
  std::error_code error;
  // Opening the store would create it; a home without one has no program.
  if (!std::filesystem::exists(file, error)) return 0;
  try {
    const platform::RegistryStore store(file);
    const auto& hndl = settings::kHndl;
    const auto value = store.ReadInteger(hndl.root, hndl.key, hndl.name);
    // A signed 32-bit value holding an unsigned handle: the same 32 bits
    // (-1 is window 4294967295).
    return value ? static_cast<WindowHandle>(static_cast<std::int32_t>(*value)) : 0;
  } catch (const std::exception&) {
    return 0;  // a value of the wrong type, or a store that cannot be read
  }
}

void EngineClient::KeepAliveLoop() {
  platform::MutexLock lock(mutex_);
  while (!stopping_) {
    const auto due = std::chrono::steady_clock::now() + options_.keep_alive_every;
    while (!stopping_ && lock.WaitUntil(changed_, due)) {
    }
    if (stopping_ || !registered_) continue;
    lock.Unlock();
    KeepAlive();
    lock.Lock();
  }
}

}  // namespace tovik::sdk
