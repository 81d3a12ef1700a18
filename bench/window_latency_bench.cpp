// How soon a status text posted by the session worker is drawn in the
// window: a worker thread posts a reply's status texts (the heartbeat, the
// reply count, the transfer rate) 80 times a second, as a session at full
// pace does, and the window's status field reports each paint. A text that a
// later one replaced before it was drawn counts as drawn with that later
// one. Prints the latency's median, 99th percentile and maximum.
//   window_latency_bench [SECONDS]     (default 10; off screen unless a
//                                       display or QT_QPA_PLATFORM is set)
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs.h"
#include "platform/shell_action.h"
#include "platform/sleep_clock.h"
#include "shell/main_window_model.h"
#include "ui/qt/qt_ui_loop.h"
#include "ui/qt/window/main_window.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepliesPerSecond = 80;

class NoActions final : public tovik::shell::WindowActions {
 public:
  void LabelCntClick() override {}
  void LabelDCntClick() override {}
  void ComboBox_IPChange(int) override {}
  void RadioGroup_PortSLClick(int) override {}
  void RadioGroup_SvrSelectClick(int) override {}
  void CheckBox_AutoCNTClick(bool) override {}
  void CheckBox_AutoChgSvrClick(bool) override {}
  void CheckBox_AddZentaqInfoClick(bool) override {}
  void Label_3Click() override {}
  void Label_TestSpeedClick() override {}
  void Label_testspeed_exitClick() override {}
  void Label5Click() override {}
  void pmnExitClick() override {}
  void Close() override {}
};

// Notes, at each paint of the status field, which posted texts it shows.
class PaintWatch final : public QObject {
 public:
  PaintWatch(QLabel& field, const std::vector<Clock::time_point>& posted)
      : field_(field), posted_(posted) {}
  std::vector<double> latencies_ms;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      const QString text = field_.text().trimmed();
      bool ok = false;
      const int shown = text.section(' ', 1, 1).toInt(&ok);
      if (ok) {
        const Clock::time_point now = Clock::now();
        for (; next_ <= shown; ++next_) {
          latencies_ms.push_back(std::chrono::duration<double, std::milli>(
                                     now - posted_[static_cast<std::size_t>(next_)])
                                     .count());
        }
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QLabel& field_;
  const std::vector<Clock::time_point>& posted_;
  int next_ = 0;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  char folder_template[] = "/tmp/tovik-latency.XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);

  QApplication app(argc, argv);
  qt::QtUiLoop loop(app);
  session::SharedState state;
  settings::SettingsStore settings(folder);
  platform::ScriptedDialogs dialogs;
  platform::SteadySleepClock clock;
  platform::RecordingShellAction shell;
  shell::MainWindowModel model(loop, state, dialogs, settings, clock, shell);
  NoActions actions;
  qt::MainWindow window(model, actions, false);
  model.ShowMainWindow();
  window.Refresh();

  const int replies = seconds * kRepliesPerSecond;
  std::vector<Clock::time_point> posted(static_cast<std::size_t>(replies));
  auto* field = window.findChild<QLabel*>("Panel_sta2");
  PaintWatch watch(*field, posted);
  field->installEventFilter(&watch);

  std::thread worker([&] {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < replies; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(1'000'000 / kRepliesPerSecond) * i);
      posted[static_cast<std::size_t>(i)] = Clock::now();
      loop.Post([&model, i] {
        model.ShowStatus(i % 2 ? "☆" : "★", 1);
        model.ShowStatus("收到 " + std::to_string(i), 2);
        model.ShowStatus(std::to_string(i % 100) + ".50KB", 4);
      });
    }
    loop.Post([] { QCoreApplication::exit(0); });
  });
  QCoreApplication::exec();
  worker.join();
  std::filesystem::remove_all(folder);

  const std::vector<double>& l = watch.latencies_ms;
  std::printf("status texts posted: %d at %d a second; drawn: %zu\n", replies, kRepliesPerSecond,
              l.size());
  std::printf("post to paint: median %.2f ms, p99 %.2f ms, max %.2f ms (goal: p99 under 20 ms)\n",
              Percentile(l, 0.5), Percentile(l, 0.99), Percentile(l, 1.0));
  return 0;
}
