// The main window (class TForm_TovikMain) and the tray icon on Qt Widgets.
// It draws the main-window model and forwards every click, edit and key to
// the model's handlers or to the program's actions; no rule lives here.
//
// The window redraws from the model each time the event loop has finished
// its pending work (QAbstractEventDispatcher::aboutToBlock), so a status
// text posted by the worker is drawn in the same pass that posted it, and a
// burst of them is drawn once. While the window is hidden only the tray and
// the window's own visibility are brought in step.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "shell/main_window_model.h"
#include "shell/window_actions.h"

class QMenu;
class QAction;
class QSystemTrayIcon;

namespace tovik::qt {

class MainWindow final : public QWidget {
 public:
  // `tray`: whether to put an icon in the notification area (when the
  // desktop has one); screenshots are taken without.
  MainWindow(shell::MainWindowModel& model, shell::WindowActions& actions, bool tray);
  ~MainWindow() override;

  // Brings every widget, the tray and the window's visibility in step with
  // the model. Runs by itself after each pass of the event loop.
  void Refresh();

  // For screenshots: the window drawn now, whatever the model says about
  // its visibility.
  QPixmap Render();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class Builder;

  void BuildTray();
  void RefreshWindowState();
  void RefreshTray();

  shell::MainWindowModel& model_;
  shell::WindowActions& actions_;
  std::vector<std::function<void()>> refreshers_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> tray_menu_;
  QAction* menu_title_ = nullptr;
  QAction* menu_ym58_ = nullptr;
  std::string shown_tray_icon_;
  std::string shown_tray_tip_;
  int seen_raise_count_ = 0;
  bool shown_wanted_ = false;  // the model's visibility last followed
  bool refreshing_ = false;
  QMetaObject::Connection idle_connection_;
};

}  // namespace tovik::qt
