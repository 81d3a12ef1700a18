#include "ui/qt/window/window_front_end.h"

#include <QApplication>
#include <memory>

#include "shell/program.h"
#include "ui/qt/window/main_window.h"
#include "ui/qt/window/qt_dialogs.h"
#include "ui/qt/window/setup_window.h"

namespace tovik::qt {
namespace {

class QtWindowFrontEnd final : public WindowFrontEnd {
 public:
  QtWindowFrontEnd(int& argc, char** argv) : app_(argc, argv) {
    QApplication::setQuitOnLastWindowClosed(false);
  }

  QCoreApplication& app() override { return app_; }
  platform::Dialogs& dialogs() override { return dialogs_; }

  void Attach(shell::Program& program) override {
    window_ = std::make_unique<MainWindow>(program.window(), program, true);
    dialogs_.SetParent(window_.get());
  }

  void AfterStart(shell::Program& program) override {
    if (program.setup_dialog()) {
      setup_window_ = std::make_unique<SetupWindow>(*program.setup_dialog());
    }
  }

  void Detach() override {
    dialogs_.SetParent(nullptr);
    setup_window_.reset();
    window_.reset();
  }

 private:
  QApplication app_;
  QtDialogs dialogs_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SetupWindow> setup_window_;
};

}  // namespace
}  // namespace tovik::qt

extern "C" __attribute__((visibility("default"))) tovik::qt::WindowFrontEnd*
tovik_make_window_front_end(int& argc, char** argv) {
  return new tovik::qt::QtWindowFrontEnd(argc, argv);
}
