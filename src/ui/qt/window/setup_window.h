// The engine installer's dialog (TFormSetup) on Qt Widgets: it draws the
// installer's model and forwards the clicks; no rule lives here. Shown
// while the model says so, modal over the desktop.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "install/setup_dialog.h"

namespace tovik::qt {

class SetupWindow final : public QDialog {
 public:
  explicit SetupWindow(install::SetupDialog& model);
  ~SetupWindow() override;

  // Brings the widgets and the dialog's visibility in step with the model.
  void Refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  install::SetupDialog& model_;
  std::vector<std::function<void()>> refreshers_;
  QMetaObject::Connection idle_connection_;
};

}  // namespace tovik::qt
