// The window front end as the program takes it up: the QApplication, the
// main window with its tray, the message boxes and the installer's dialog.
// The program links QtCore only; this front end, with Qt Widgets and Qt Gui
// and what they bring (7 MB resident), is a module of its own
// (kWindowModule), loaded on the window path alone, whose one function
// (kMakeWindowFrontEnd) makes it. The headless program never maps it.
//
// This header names no Qt Widgets type, so the program can include it.
#pragma once

class QCoreApplication;

namespace tovik::platform {
class Dialogs;
}
namespace tovik::shell {
class Program;
}

namespace tovik::qt {

class WindowFrontEnd {
 public:
  virtual ~WindowFrontEnd() = default;

  // The application the program runs on (a QApplication).
  virtual QCoreApplication& app() = 0;
  virtual platform::Dialogs& dialogs() = 0;
  // Makes the main window and its tray once the program exists.
  virtual void Attach(shell::Program& program) = 0;
  // Shows the installer's dialog when the start-up sequence made one.
  virtual void AfterStart(shell::Program& program) = 0;
  // Drops the windows before the program goes.
  virtual void Detach() = 0;
};

// The module's function: makes the application from the command line (argc
// must outlive it, as Qt requires) and the front end on it; the caller owns
// the result. It takes every symbol of the program's own from the program.
using MakeWindowFrontEnd = WindowFrontEnd* (*)(int& argc, char** argv);
inline constexpr const char* kMakeWindowFrontEnd = "tovik_make_window_front_end";
inline constexpr const char* kWindowModule = "tovik-window.so";

}  // namespace tovik::qt
