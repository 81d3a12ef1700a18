// The program's entry: one instance per runtime folder, the Qt event loop,
// and the front end. Until the widgets window is built, every run uses the
// headless front end (also chosen with --headless or when no display is
// there), which prints the status panels and message boxes.
#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/process_list.h"
#include "platform/shell_action.h"
#include "platform/sleep_clock.h"
#include "platform/window_bus.h"
#include "shell/headless_front_end.h"
#include "shell/program.h"
#include "ui/qt/qt_ui_loop.h"

namespace {

std::atomic<bool> g_stop_requested{false};

extern "C" void RequestStop(int /*signal*/) { g_stop_requested = true; }

// The steps of the program that end other processes.
class ProcessHooks final : public tovik::shell::ProgramHooks {
 public:
  void KillProcesses(std::string_view exe_name) override {
    tovik::platform::KillProcessesNamed(exe_name, tovik::platform::NameMatch::kPrefixIgnoringCase);
  }
};

std::filesystem::path OwnExecutable(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::absolute(argv0) : path;
}

// The program's own arguments ("setup", "Test"), without the front-end flag.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument != "--headless") arguments.push_back(argument);
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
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

    QCoreApplication app(argc, argv);
    qt::QtUiLoop loop(app);
    shell::HeadlessFrontEnd front_end(std::cout);
    platform::SteadySleepClock clock;
    platform::SpawnShellAction shell_action;
    ProcessHooks hooks;
    const std::filesystem::path executable = OwnExecutable(argv[0]);
    std::random_device random;

    shell::Program program(shell::ProgramEnvironment{
        loop, front_end, folders, ProgramArguments(argc, argv), executable, clock, shell_action,
        hooks, platform::NowLocal, [] { QCoreApplication::quit(); },
        [name = executable.filename().string()] {
          // Only this program's own executable: not the tools whose names
          // begin with it (tovik-tap, tovik-reg) nor a package's clients.
          platform::KillProcessesNamed(name, platform::NameMatch::kExact);
          std::_Exit(0);
        },
        [&random] { return random(); }});
    front_end.Attach(program.window());

    // Ctrl-C and a polite kill leave as the tray's Exit does.
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    auto stop_watch = loop.CreateTimer(100, true, [&program] {
      if (g_stop_requested.exchange(false)) program.pmnExitClick();
    });

    program.Start();
    const int result = QCoreApplication::exec();
    stop_watch.reset();
    return result;
  } catch (const std::exception& error) {
    std::cerr << "tovik: " << error.what() << "\n";
    return 1;
  }
}
