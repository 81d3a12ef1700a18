#include "ui/qt/window/setup_window.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tovik::qt {

namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

SetupWindow::SetupWindow(install::SetupDialog& model) : model_(model) {
  setWindowTitle(Q(install::kSetupCaption));
  setFixedSize(393, 285);
  setModal(true);
  struct Half {
    const char* group;
    const char* label;
    const char* button;
    platform::Edit& edit;
    bool& button_enabled;
    bool* group_enabled;
    std::function<void()> browse;
    std::function<void()> replace;
  };
  install::SetupDialog& m = model_;
  const Half halves[] = {
      {" 设置【Zentaq2005/2006版】行情引擎", "【Zentaq2006版】安装目录：",
       "替换【Zentaq2006版行情引擎】", m.LbEdit_Zentaq2006, m.Button1, nullptr,
       [&m] { m.BitBtn2Click(); }, [&m] { m.Button1Click(); }},
      {" 设置【飞狐交易师网络版】行情引擎", "【飞狐交易师网络版】安装目录：",
       "替换【飞狐网络版接收引擎】", m.LbEdit_Fox, m.Button2, &m.GroupBox2,
       [&m] { m.BitBtn1Click(); }, [&m] { m.Button2Click(); }},
  };
  int top = 8;
  for (const Half& half : halves) {
    auto* group = new QGroupBox(QString::fromUtf8(half.group), this);
    group->setGeometry(8, top, 377, 126);
    auto* label = new QLabel(QString::fromUtf8(half.label), group);
    label->setGeometry(12, 24, 300, 18);
    auto* edit = new QLineEdit(group);
    edit->setGeometry(12, 44, 280, 24);
    edit->setReadOnly(true);
    auto* browse = new QPushButton(QString::fromUtf8("浏览"), group);
    browse->setGeometry(300, 44, 64, 24);
    auto* replace = new QPushButton(QString::fromUtf8(half.button), group);
    replace->setGeometry(12, 82, 352, 30);
    QObject::connect(browse, &QPushButton::clicked, this, half.browse);
    QObject::connect(replace, &QPushButton::clicked, this, half.replace);
    refreshers_.push_back([edit, replace, group, &text = half.edit.text,
                           &enabled = half.button_enabled, group_enabled = half.group_enabled] {
      const QString shown = QString::fromStdString(text);
      if (edit->text() != shown) edit->setText(shown);
      if (replace->isEnabled() != enabled) replace->setEnabled(enabled);
      if (group_enabled && group->isEnabled() != *group_enabled) group->setEnabled(*group_enabled);
    });
    top += 134;
  }
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    idle_connection_ =
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { Refresh(); });
  }
  Refresh();
}

SetupWindow::~SetupWindow() { disconnect(idle_connection_); }

void SetupWindow::Refresh() {
  if (model_.visible != isVisible()) {
    if (model_.visible) {
      show();
      raise();
    } else {
      hide();
    }
  }
  if (isVisible()) {
    for (const auto& refresher : refreshers_) refresher();
  }
}

void SetupWindow::closeEvent(QCloseEvent* event) {
  // The close request ends setup mode; the program shuts down after it.
  event->ignore();
  model_.Close();
}

}  // namespace tovik::qt
