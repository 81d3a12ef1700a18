// The program's entry: one instance per state folder, the Qt event loop,
// and the front end: the window and tray when a display is reachable, else
// (or with --headless) the headless front end, which prints the status
// panels and message boxes. Both run the same program. The window front end
// and the metrics endpoint are modules of the program's own, loaded only when
// they are used: a headless run without --metrics never maps Qt Widgets, Qt
// Gui or cpp-httplib.
#include <QCoreApplication>
#ifdef TOVIK_WITH_WINDOW
#include "ui/qt/window/window_front_end.h"
#endif

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/curl_http.h"
#include "downloads/http_on_first_use.h"
#include "metrics/metrics_endpoint_module.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/process_list.h"
#include "platform/shell_action.h"
#include "platform/sleep_clock.h"
#include "platform/window_bus.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"
#include "shell/headless_front_end.h"
#include "shell/program.h"
#include "ui/qt/qt_ui_loop.h"

namespace {

// ---- The command line -------------------------------------------------------------

constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: tovik [--headless] [--metrics ADDRESS:PORT [--metrics-public]] [--record DIR]\n"
    "             [setup | Test]\n"
    "       tovik --help | --version\n"
    "  setup       start as the engine installer, without connecting\n"
    "  Test        test mode: the program does not close itself for want of engine\n"
    "              clients, and its window stays up after the login\n"
    "  --headless  the headless front end: status panels and message boxes go to\n"
    "              standard output (also chosen when no display is reachable)\n"
    "  --metrics ADDRESS:PORT\n"
    "              serve the health counters over HTTP (GET /metrics, Prometheus\n"
    "              text) on a loopback address, e.g. 127.0.0.1:9464 (port 0: any);\n"
    "              tovik-tap --health prints them\n"
    "  --metrics-public\n"
    "              allow --metrics on an address off loopback\n"
    "  --record DIR\n"
    "              record every request and reply of the quote session into files\n"
    "              in DIR (made with mode 0700; the files hold the login, password\n"
    "              included); without it the setting RecordFolder decides\n"
    "The first argument is compared ignoring case. The home is $TOVIK_HOME, else\n"
    "$XDG_DATA_HOME/MarlStockclt; the state folder (settings, key, log) is\n"
    "$TOVIK_STATE_DIR, else $TOVIK_HOME.state, else $XDG_STATE_HOME/MarlStockclt.\n"
    "One instance runs per state folder.\n";

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  std::string usage_error;  // for kUsageError
  // The program's own arguments ("setup", "Test"), without the front-end flag.
  std::vector<std::string> arguments;
  bool headless = false;
  std::optional<tovik::metrics::EndpointAddress> metrics;
  bool metrics_public = false;
  std::filesystem::path record_folder;  // empty: the setting decides
};

// The metrics options once the whole line is read: an address that does not
// parse or lies off loopback without --metrics-public is a usage error.
void CheckMetricsOptions(CommandLine& line, const char* metrics_text) {
  if (line.action != CommandLine::Action::kRun) return;
  if (metrics_text == nullptr) {
    if (line.metrics_public) line.usage_error = "--metrics-public needs --metrics";
  } else if (!line.metrics) {
    line.usage_error = std::string("--metrics needs ADDRESS:PORT, not ") + metrics_text;
  } else if (!line.metrics_public && !tovik::metrics::IsLoopbackHost(line.metrics->host)) {
    line.usage_error = "--metrics " + line.metrics->Text() +
                       " is not a loopback address; add --metrics-public to serve on it";
  }
  if (!line.usage_error.empty()) line.action = CommandLine::Action::kUsageError;
}

// Words are the program's arguments; anything that starts with "-" is an
// option, and only the front-end flag, --record, --help and --version are
// known. The first of --help, --version or a usage error decides.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  const char* metrics_text = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--headless") {
      line.headless = true;
      continue;
    }
    if (argument == "--record") {
      const std::string_view folder = i + 1 < argc ? argv[i + 1] : "";
      if (folder.empty() || folder.starts_with("-")) {
        line.action = CommandLine::Action::kUsageError;
        line.usage_error = "--record needs a folder";
        return line;
      }
      ++i;
      // Made absolute now: the program later makes its home the current folder.
      std::error_code error;
      line.record_folder = std::filesystem::absolute(folder, error);
      if (error) line.record_folder = folder;
      continue;
    }
    if (argument == "--metrics-public") {
      line.metrics_public = true;
      continue;
    }
    if (argument == "--metrics") {
      metrics_text = i + 1 < argc ? argv[++i] : "nothing";
      line.metrics = tovik::metrics::ParseEndpointAddress(metrics_text);
      continue;
    }
    if (!argument.starts_with("-")) {
      line.arguments.push_back(argument);
    } else if (argument == "--help" || argument == "-h") {
      line.action = CommandLine::Action::kHelp;
      return line;
    } else if (argument == "--version") {
      line.action = CommandLine::Action::kVersion;
      return line;
    } else {
      line.action = CommandLine::Action::kUsageError;
      line.usage_error = "unknown option " + argument;
      return line;
    }
  }
  CheckMetricsOptions(line, metrics_text);
  return line;
}

// ---- The program ------------------------------------------------------------------

// The metrics address in the state store while the program serves on it.
class MetricsAddressNote {
 public:
  MetricsAddressNote(const std::filesystem::path& state,
                     const tovik::metrics::EndpointAddress& bound)
      : settings_(state) {
    settings_.WriteSettingString(tovik::settings::kMetricsAddress, bound.Text());
  }
  ~MetricsAddressNote() {
    try {
      settings_.WriteSettingString(tovik::settings::kMetricsAddress, "");
    } catch (...) {
      tovik::platform::LogCaught("exit", "clearing the metrics address");
    }
  }
  MetricsAddressNote(const MetricsAddressNote&) = delete;
  MetricsAddressNote& operator=(const MetricsAddressNote&) = delete;

 private:
  tovik::settings::SettingsStore settings_;
};

std::atomic<bool> g_stop_requested{false};

extern "C" void RequestStop(int /*signal*/) { g_stop_requested = true; }

// The steps of the program that end other processes.
class ProcessHooks final : public tovik::shell::ProgramHooks {
 public:
  void KillProcesses(std::string_view exe_name) override {
    tovik::platform::KillProcessesNamed(exe_name, tovik::platform::NameMatch::kPrefixIgnoringCase);
  }
  void MakeCurrentFolder(const std::filesystem::path& folder) override {
    std::error_code ignored;
    std::filesystem::current_path(folder, ignored);
  }
};

std::filesystem::path OwnExecutable(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::absolute(argv0) : path;
}

// A function of one of the program's modules. They lie beside the program in
// a build tree, else where `cmake --install` puts them; each takes the
// symbols of the program's own from the program (exported_symbols.list).
// Every symbol is bound at the load, so a missing one fails here rather than
// in the middle of a run; a module is never unloaded. Nothing, with the
// reasons in `failures`, when no module there has the function.
void* ModuleFunction(const std::filesystem::path& program, const char* module, const char* function,
                     std::string& failures) {
  const std::filesystem::path folder = program.parent_path();
  for (const std::filesystem::path& path :
       {folder / module, folder / TOVIK_MODULES_FROM_BIN / module}) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
      if (void* found = dlsym(library, function)) return found;
    }
    const char* error = dlerror();
    if (!failures.empty()) failures += "; ";
    failures += error != nullptr ? std::string(error) : path.string();
  }
  return nullptr;
}

// The metrics endpoint, from its module.
std::unique_ptr<tovik::metrics::Endpoint> LoadMetricsEndpoint(
    const std::filesystem::path& program) {
  std::string failures;
  const auto make = reinterpret_cast<tovik::metrics::MakeEndpoint>(ModuleFunction(
      program, tovik::metrics::kEndpointModule, tovik::metrics::kMakeEndpoint, failures));
  if (make == nullptr)
    throw std::runtime_error("the metrics endpoint cannot be loaded: " + failures);
  return std::unique_ptr<tovik::metrics::Endpoint>(make(tovik::metrics::Process()));
}

#ifdef TOVIK_WITH_WINDOW
// Whether an X server answers on a local display (":0", ":1.0"); a display
// on another host is taken as reachable, Qt reports it when it is not.
bool XDisplayReachable(const std::string& display) {
  if (display.empty()) return false;
  if (display.front() != ':') return true;
  const std::string number = display.substr(1, display.find('.') - 1);
  const std::string socket_path = "/tmp/.X11-unix/X" + number;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return false;
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return reached;
}

// The window is shown when Qt was told which platform to use, or when a
// display answers.
bool DisplayReachable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && std::filesystem::exists(std::filesystem::path(runtime) / wayland)) return true;
  }
  const char* display = std::getenv("DISPLAY");
  return display && XDisplayReachable(display);
}

// The window front end, or nothing when its module cannot be loaded (said on
// standard error and in the log): the program then runs headless.
std::unique_ptr<tovik::qt::WindowFrontEnd> LoadWindowFrontEnd(const std::filesystem::path& program,
                                                              int& argc, char** argv) {
  std::string failures;
  const auto make = reinterpret_cast<tovik::qt::MakeWindowFrontEnd>(
      ModuleFunction(program, tovik::qt::kWindowModule, tovik::qt::kMakeWindowFrontEnd, failures));
  if (make != nullptr) return std::unique_ptr<tovik::qt::WindowFrontEnd>(make(argc, argv));
  std::cerr << "tovik: the window cannot be loaded, running headless: " << failures << "\n";
  tovik::platform::LogFault("start", "the window cannot be loaded: " + failures);
  return nullptr;
}
#endif

// Runs the program on the application's loop with the given front end until
// it ends; `attach` makes the front end once the program exists,
// `after_start` what the start-up sequence made (the installer's dialog),
// `detach` drops them before the program goes.
int RunProgram(QCoreApplication& app, tovik::platform::Dialogs& dialogs,
               const tovik::platform::ProgramFolders& folders, const CommandLine& command_line,
               const char* argv0, const std::function<void(tovik::shell::Program&)>& attach,
               const std::function<void(tovik::shell::Program&)>& after_start,
               const std::function<void()>& detach) {
  using namespace tovik;
  qt::QtUiLoop loop(app);
  platform::SteadySleepClock clock;
  platform::SpawnShellAction shell_action;
  ProcessHooks hooks;
  const std::filesystem::path executable = OwnExecutable(argv0);
  std::random_device random;

  shell::Program program(shell::ProgramEnvironment{
      loop,
      dialogs,
      folders,
      command_line.arguments,
      executable,
      clock,
      shell_action,
      hooks,
      // exit(), not quit(): a quit asks the windows first, and the main
      // window answers a close request by running this very exit.
      platform::NowLocal,
      [] { QCoreApplication::exit(0); },
      [] { platform::HaltThisProcess(); },
      [&random] { return random(); },
      // Made at the first transfer: most runs never download, and then
      // never load libcurl.
      [&loop](downloads::HttpJob job) -> std::unique_ptr<downloads::Http> {
        return std::make_unique<downloads::HttpOnFirstUse>(loop, [&loop, job] {
          return std::make_unique<downloads::CurlHttp>(loop, downloads::LimitsFor(job));
        });
      },
      {},
      command_line.record_folder});
  attach(program);

  // Ctrl-C and a polite kill leave as the tray's Exit does.
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  // Standard output may go away first (a pipe whose reader left with the
  // same Ctrl-C): its writes then fail, and the exit sequence still runs.
  std::signal(SIGPIPE, SIG_IGN);
  auto stop_watch = loop.CreateTimer(100, true, [&program] {
    if (g_stop_requested.exchange(false)) program.pmnExitClick();
  });

  program.Start();
  after_start(program);
  const int result = QCoreApplication::exec();
  stop_watch.reset();
  detach();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  const CommandLine command_line = ParseCommandLine(argc, argv);
  switch (command_line.action) {
    case CommandLine::Action::kHelp: std::cout << kUsage; return 0;
    case CommandLine::Action::kVersion: std::cout << "tovik " TOVIK_VERSION "\n"; return 0;
    case CommandLine::Action::kUsageError:
      std::cerr << "tovik: " << command_line.usage_error << "\n" << kUsage;
      return kExitUsage;
    case CommandLine::Action::kRun: break;
  }
  try {
    const platform::ProgramFolders folders = platform::ResolveProgramFolders();
    platform::EnsureHomeFolder(folders);
    const bool state_is_new = !std::filesystem::exists(folders.state);
    platform::EnsureStateFolder(folders);
    platform::EnsureRuntimeFolder(folders);
    platform::SetLogSink(std::make_shared<platform::FileLog>(folders.state, true));
    if (state_is_new) {
      for (const std::string& name : platform::MoveOldStateFromHome(folders)) {
        platform::LogNote("start", name + " moved from " + folders.home.string() + " to " +
                                       folders.state.string());
      }
    }

    // A second start ends at once, silently.
    const auto instance = platform::InstanceLock::TryAcquire(folders.state);
    if (!instance) return 0;
    {
      platform::WindowBus probe(folders.runtime, [](const std::function<void()>& work) { work(); });
      if (shell::MainWindowExists(probe)) return 0;
    }
    // Serves from here until the program has ended; its address is in the
    // state store meanwhile, for tovik-tap --health.
    std::unique_ptr<metrics::Endpoint> metrics_endpoint;
    std::optional<MetricsAddressNote> metrics_note;
    if (command_line.metrics) {
      metrics_endpoint = LoadMetricsEndpoint(OwnExecutable(argv[0]));
      const metrics::EndpointAddress bound =
          metrics_endpoint->Start(*command_line.metrics, command_line.metrics_public);
      metrics_note.emplace(folders.state, bound);
    }

#ifdef TOVIK_WITH_WINDOW
    std::unique_ptr<qt::WindowFrontEnd> window;
    if (!command_line.headless && DisplayReachable()) {
      window = LoadWindowFrontEnd(OwnExecutable(argv[0]), argc, argv);
    }
    if (window) {
      return RunProgram(
          window->app(), window->dialogs(), folders, command_line, argv[0],
          [&](shell::Program& program) { window->Attach(program); },
          [&](shell::Program& program) { window->AfterStart(program); }, [&] { window->Detach(); });
    }
#endif
    QCoreApplication app(argc, argv);
    shell::HeadlessFrontEnd front_end(std::cout);
    return RunProgram(
        app, front_end, folders, command_line, argv[0],
        [&](shell::Program& program) { front_end.Attach(program.window()); },
        [](shell::Program&) {}, [] {});
  } catch (const std::exception& error) {
    std::cerr << "tovik: " << error.what() << "\n";
    return 1;
  }
}
