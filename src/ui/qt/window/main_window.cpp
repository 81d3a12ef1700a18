#include "ui/qt/window/main_window.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QRadioButton>
#include <QRegion>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>
#include <string>
#include <utility>

#include "shell/program.h"
#include "ui/qt/window/skin.h"

namespace tovik::qt {

namespace {

// The update file's name: a file name of the vendor's server.
constexpr int kUpdateFileMaxChars = 64;

using platform::CheckBox;
using platform::Choice;
using platform::Edit;
using platform::Label;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The window's font: Arial 12 pixels, with a CJK face for the Chinese texts.
QFont WindowFont(bool bold = false) {
  QFont font;
  font.setFamilies({"Arial", "WenQuanYi Micro Hei", "Noto Sans CJK SC"});
  font.setPixelSize(12);
  font.setBold(bold);
  return font;
}

void SetTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  palette.setColor(QPalette::ButtonText, colour);
  widget->setPalette(palette);
}

// A label used as a button or a link: it reports clicks and the mouse
// moving over it.
class ClickLabel final : public QLabel {
 public:
  ClickLabel(QWidget* parent, QRect place) : QLabel(parent) {
    setGeometry(place);
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
  }

  std::function<void()> on_click;
  std::function<void()> on_hover;

  // Text, grey or black, visibility.
  void Show(const Label& label) {
    if (label.text != text_) {
      text_ = label.text;
      setText(Q(text_));
    }
    if (label.grey != grey_ || !coloured_) {
      grey_ = label.grey;
      coloured_ = true;
      SetTextColour(this, grey_ ? skin::kGreyText : Qt::black);
    }
    if (label.visible != isVisibleTo(parentWidget())) setVisible(label.visible);
  }

  // Underlined and blue while hot, the window's text colour otherwise.
  void ShowHot(bool hot) {
    if (hot == hot_ && coloured_) return;
    hot_ = hot;
    coloured_ = true;
    QFont f = font();
    f.setUnderline(hot);
    setFont(f);
    SetTextColour(this, hot ? skin::kLinkText : Qt::black);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_click) on_click();
  }
  // A link's move is its own: passed on, it would reach the frame below,
  // whose move cools every link at once.
  void mouseMoveEvent(QMouseEvent* event) override {
    if (on_hover) {
      on_hover();
      event->accept();
      return;
    }
    QLabel::mouseMoveEvent(event);
  }

 private:
  std::string text_;
  bool grey_ = false;
  bool hot_ = false;
  bool coloured_ = false;
};

// A panel that reports the mouse moving over its background.
class TrackingFrame final : public QFrame {
 public:
  TrackingFrame(QWidget* parent, QRect place) : QFrame(parent) {
    setGeometry(place);
    setMouseTracking(true);
  }
  std::function<void()> on_mouse_move;

 protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    if (on_mouse_move) on_mouse_move();
    QFrame::mouseMoveEvent(event);
  }
};

// A status-bar field: a sunken text with a hint; a click reports its index.
class StatusField final : public QLabel {
 public:
  StatusField(QWidget* parent, QRect place, Qt::Alignment alignment) : QLabel(parent) {
    setGeometry(place);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setAlignment(alignment | Qt::AlignVCenter);
  }
  std::function<void()> on_click;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_click) on_click();
  }
};

// Drops the keys a box does not take before the box sees them.
class KeyFilter final : public QObject {
 public:
  KeyFilter(QObject* parent, std::function<bool(QKeyEvent&)> take)
      : QObject(parent), take_(std::move(take)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto& key = static_cast<QKeyEvent&>(*event);
      if (!take_(key)) return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool(QKeyEvent&)> take_;
};

// Whether a key event only moves the cursor or edits without typing.
bool IsEditingKey(const QKeyEvent& key) {
  return key.text().isEmpty() || key.key() == Qt::Key_Delete || key.key() == Qt::Key_Left ||
         key.key() == Qt::Key_Right || key.key() == Qt::Key_Home || key.key() == Qt::Key_End ||
         key.modifiers().testFlag(Qt::ControlModifier);
}

}  // namespace

// Builds the widgets and registers, for each, how it follows the model.
class MainWindow::Builder {
 public:
  Builder(MainWindow& window, shell::MainWindowModel& model, shell::WindowActions& actions)
      : w_(window), m_(model), a_(actions) {}

  void BuildAll() {
    Follow([&w = w_, &m = m_, shown = std::string("\x01")]() mutable {
      if (m.caption != shown) {
        shown = m.caption;
        w.setWindowTitle(Q(shown));
      }
    });
    auto* title = new QLabel(&w_);
    title->setGeometry(44, 7, 400, 16);
    title->setFont(WindowFont(true));
    SetTextColour(title, Qt::white);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    Follow([title, &m = m_, shown = std::string()]() mutable {
      if (m.Label_biaoti.text != shown) {
        shown = m.Label_biaoti.text;
        title->setText(Q(shown));
      }
    });
    auto* hide_spot = new ClickLabel(&w_, QRect(462, 8, 13, 15));
    hide_spot->on_click = [&m = m_] { m.Label9Click(); };

    auto* back = new QWidget(&w_);
    back->setObjectName("Panel_back");
    back->setGeometry(1, skin::kTitleHeight, 478, 322);
    BuildNavigation(back);
    BuildConnectionView(back);
    BuildSupplementView(back);
    BuildNoticeView(back);
    BuildUpdateView(back);
    BuildStatusBar(back);
  }

  std::vector<std::function<void()>> TakeRefreshers() { return std::move(refreshers_); }

 private:
  void Follow(std::function<void()> refresher) { refreshers_.push_back(std::move(refresher)); }

  void FollowVisible(QWidget* widget, const bool& visible) {
    Follow([widget, &visible] {
      if (widget->isVisibleTo(widget->parentWidget()) != visible) widget->setVisible(visible);
    });
  }

  ClickLabel* MakeLabel(QWidget* parent, QRect place, const Label& label,
                        std::function<void()> on_click) {
    auto* widget = new ClickLabel(parent, place);
    widget->on_click = std::move(on_click);
    Follow([widget, &label] { widget->Show(label); });
    return widget;
  }

  // A label drawn as a flat button (connect, disconnect, hide, start, stop).
  ClickLabel* MakeButtonLabel(QWidget* parent, QRect place, const Label& label,
                              std::function<void()> on_click) {
    ClickLabel* widget = MakeLabel(parent, place, label, std::move(on_click));
    widget->setAlignment(Qt::AlignCenter);
    widget->setFrameStyle(QFrame::Panel | QFrame::Raised);
    widget->setAutoFillBackground(true);
    return widget;
  }

  QLabel* Caption(QWidget* parent, QRect place, const char* text) {
    auto* widget = new QLabel(QString::fromUtf8(text), parent);
    widget->setGeometry(place);
    return widget;
  }

  QCheckBox* MakeCheckBox(QWidget* parent, QRect place, const CheckBox& box,
                          std::function<void(bool)> on_click) {
    auto* widget = new QCheckBox(Q(box.caption), parent);
    widget->setGeometry(place);
    QObject::connect(widget, &QCheckBox::clicked, widget,
                     [on_click = std::move(on_click)](bool checked) { on_click(checked); });
    Follow([widget, &box] {
      if (widget->isChecked() != box.checked) widget->setChecked(box.checked);
      if (widget->isEnabled() != box.enabled) widget->setEnabled(box.enabled);
      if (widget->isVisibleTo(widget->parentWidget()) != box.visible)
        widget->setVisible(box.visible);
      const QString hint = Q(box.hint);
      if (widget->toolTip() != hint) widget->setToolTip(hint);
    });
    return widget;
  }

  QLineEdit* MakeEdit(QWidget* parent, QRect place, const Edit& edit, int max_length,
                      std::function<void(std::string)> on_edit) {
    auto* widget = new QLineEdit(parent);
    widget->setGeometry(place);
    widget->setMaxLength(max_length);
    QObject::connect(
        widget, &QLineEdit::textEdited, widget,
        [on_edit = std::move(on_edit)](const QString& text) { on_edit(text.toStdString()); });
    Follow([widget, &edit, shown = std::string("\x01")]() mutable {
      if (edit.text != shown) {
        shown = edit.text;
        const QString text = Q(shown);
        if (widget->text() != text) widget->setText(text);
      }
      if (widget->isEnabled() != edit.enabled) widget->setEnabled(edit.enabled);
      if (widget->isVisibleTo(widget->parentWidget()) != edit.visible)
        widget->setVisible(edit.visible);
      const QString hint = Q(edit.hint);
      if (widget->toolTip() != hint) widget->setToolTip(hint);
    });
    return widget;
  }

  // A radio group: its items (which may change), the choice and whether it
  // is enabled; `columns` buttons a row, each `cell` in size.
  QWidget* MakeRadios(QWidget* parent, QRect place, const char* caption, const Choice& choice,
                      int columns, QSize cell, std::function<void(int)> on_click) {
    QWidget* box =
        caption ? new QGroupBox(QString::fromUtf8(caption), parent) : new QWidget(parent);
    box->setGeometry(place);
    auto* group = new QButtonGroup(box);
    const int top = caption ? 18 : 0;
    std::vector<QRadioButton*> buttons;
    for (std::size_t i = 0; i < choice.items.size(); ++i) {
      auto* button = new QRadioButton(Q(choice.items[i]), box);
      const int column = static_cast<int>(i) % columns;
      const int row = static_cast<int>(i) / columns;
      button->setGeometry(6 + column * cell.width(), top + row * cell.height(), cell.width(),
                          cell.height());
      group->addButton(button, static_cast<int>(i));
      buttons.push_back(button);
    }
    QObject::connect(group, &QButtonGroup::idClicked, box,
                     [on_click = std::move(on_click)](int id) { on_click(id); });
    Follow([box, buttons, &choice] {
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        // A choice that start-up removed is not drawn, nor clickable.
        const bool there = i < choice.items.size();
        const QString text = there ? Q(choice.items[i]) : QString();
        if (buttons[i]->text() != text) buttons[i]->setText(text);
        if (buttons[i]->isVisibleTo(box) != there) buttons[i]->setVisible(there);
        const bool chosen = static_cast<int>(i) == choice.index;
        if (buttons[i]->isChecked() != chosen) buttons[i]->setChecked(chosen);
      }
      if (box->isEnabled() != choice.enabled) box->setEnabled(choice.enabled);
    });
    return box;
  }

  QComboBox* MakeCombo(QWidget* parent, QRect place, const Choice& choice,
                       std::function<void(int)> on_change) {
    auto* widget = new QComboBox(parent);
    widget->setGeometry(place);
    QObject::connect(widget, &QComboBox::activated, widget,
                     [on_change = std::move(on_change)](int index) { on_change(index); });
    Follow([widget, &choice, items = std::vector<std::string>()]() mutable {
      if (choice.items != items) {
        items = choice.items;
        widget->clear();
        for (const std::string& item : items) widget->addItem(Q(item));
      }
      if (widget->currentIndex() != choice.index) widget->setCurrentIndex(choice.index);
      if (widget->isEnabled() != choice.enabled) widget->setEnabled(choice.enabled);
    });
    return widget;
  }

  QProgressBar* MakeGauge(QWidget* parent, QRect place, const platform::Gauge& gauge,
                          const QColor& colour) {
    auto* bar = new QProgressBar(parent);
    bar->setGeometry(place);
    bar->setTextVisible(false);
    bar->setStyleSheet(QString("QProgressBar{border:1px solid #808080;background:white;}"
                               "QProgressBar::chunk{background:%1;}")
                           .arg(colour.name()));
    Follow([bar, &gauge] {
      const int max = std::max(gauge.max, 1);
      if (bar->maximum() != max) bar->setMaximum(max);
      const int position = std::clamp(gauge.position, 0, max);
      if (bar->value() != position) bar->setValue(position);
    });
    return bar;
  }

  void BuildNavigation(QWidget* back) {
    auto* left = new QFrame(back);
    left->setObjectName("Panel_left");
    left->setGeometry(0, 0, 91, 297);
    left->setAutoFillBackground(true);
    QPalette palette = left->palette();
    palette.setColor(QPalette::Window, QColor(0xDF, 0xE6, 0xF0));
    left->setPalette(palette);
    FollowVisible(left, m_.Panel_left);
    const std::pair<int, std::function<void()>> items[] = {{1, [&m = m_] { m.Label_1Click(); }},
                                                           {2, [&m = m_] { m.Label_2Click(); }},
                                                           {4, [&m = m_] { m.Label_4Click(); }},
                                                           {5, [&m = m_] { m.Label_5Click(); }},
                                                           {3, [&a = a_] { a.Label_3Click(); }}};
    int y = 4;
    for (const auto& [item, action] : items) {
      auto* button = new QToolButton(left);
      button->setObjectName(QString("Label_%1").arg(item));
      button->setGeometry(4, y, 83, 56);
      button->setIcon(skin::NavIcon(item));
      button->setIconSize(QSize(28, 28));
      button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
      button->setAutoRaise(true);
      button->setCursor(Qt::PointingHandCursor);
      QObject::connect(button, &QToolButton::clicked, button, action);
      const shell::NavItem& nav = m_.Nav(item);
      Follow([button, &nav] {
        const QString caption = Q(nav.caption);
        if (button->text() != caption) button->setText(caption);
        if (button->isEnabled() != nav.enabled) button->setEnabled(nav.enabled);
        if (button->isVisibleTo(button->parentWidget()) != nav.visible)
          button->setVisible(nav.visible);
        const QString hint = Q(nav.hint);
        if (button->toolTip() != hint) button->setToolTip(hint);
      });
      y += 58;
    }
  }

  QRect ViewPlace() const { return QRect(91, 0, 387, 297); }

  void BuildConnectionView(QWidget* back) {
    auto* view = new TrackingFrame(back, ViewPlace());
    view->setObjectName("Panel_1");
    view->on_mouse_move = [&m = m_] { m.Panel_1MouseMove(); };
    FollowVisible(view, m_.Panel_1);

    // Panel6: server, user number and password (disabled during a speed
    // test), and beside it the three actions.
    auto* panel6 = new QWidget(view);
    panel6->setObjectName("Panel6");
    panel6->setGeometry(0, 0, 292, 62);
    Follow([panel6, &m = m_] {
      if (panel6->isEnabled() != m.Panel6) panel6->setEnabled(m.Panel6);
    });
    Caption(panel6, QRect(8, 10, 44, 18), "服务器");
    MakeCombo(panel6, QRect(52, 8, 200, 22), m_.ComboBox_IP,
              [&a = a_](int line) { a.ComboBox_IPChange(line); });
    Caption(panel6, QRect(8, 38, 44, 18), "用户号");
    MakeEdit(panel6, QRect(52, 36, 90, 22), m_.LabeledEdit_ID, shell::kUserNoLimit,
             [&m = m_](std::string text) { m.LabeledEdit_IDChange(std::move(text)); });
    Caption(panel6, QRect(150, 38, 44, 18), "密　码");
    QLineEdit* password =
        MakeEdit(panel6, QRect(194, 36, 90, 22), m_.LabeledEdit_Pswd, shell::kPasswordLimit,
                 [&m = m_](std::string text) { m.LabeledEdit_PswdChange(std::move(text)); });
    password->setEchoMode(QLineEdit::Password);
    // Enter in the boxes connects, as the window's default button did.
    for (QLineEdit* box : view->findChildren<QLineEdit*>()) {
      QObject::connect(box, &QLineEdit::returnPressed, box, [&a = a_] { a.LabelCntClick(); });
    }
    MakeButtonLabel(view, QRect(300, 8, 70, 22), m_.LabelCnt, [&a = a_] { a.LabelCntClick(); });
    MakeButtonLabel(view, QRect(300, 36, 70, 22), m_.LabelDCnt, [&a = a_, &m = m_] {
      if (!m.LabelDCnt.grey) a.LabelDCntClick();
    });
    MakeButtonLabel(view, QRect(300, 64, 70, 22), m_.LabelHide, [&m = m_] { m.LabelHideClick(); });
    MakeCheckBox(view, QRect(8, 64, 80, 20), m_.CheckBox_SavePsw,
                 [&m = m_](bool checked) { m.CheckBox_SavePswClick(checked); });
    MakeCheckBox(view, QRect(96, 64, 80, 20), m_.CheckBox_AutoCNT,
                 [&a = a_](bool checked) { a.CheckBox_AutoCNTClick(checked); });
    MakeCheckBox(view, QRect(184, 64, 80, 20), m_.CheckBox_AutoChgSvr,
                 [&a = a_](bool checked) { a.CheckBox_AutoChgSvrClick(checked); });
    MakeRadios(view, QRect(2, 88, 380, 20), nullptr, m_.RadioGroup_PortSL, 4, QSize(88, 20),
               [&a = a_](int choice) { a.RadioGroup_PortSLClick(choice); });
    MakeRadios(view, QRect(2, 110, 380, 20), nullptr, m_.RadioGroup_SvrSelect, 3, QSize(110, 20),
               [&a = a_](int filter) { a.RadioGroup_SvrSelectClick(filter); });

    const QRect panel_place(6, 134, 375, 122);
    BuildSettingsPanel(view, panel_place);
    BuildNetworkPanel(view, panel_place);
    BuildSpeedPanel(view, panel_place);

    ClickLabel* site =
        MakeLabel(view, QRect(70, 265, 120, 18), m_.Label_wz, [&m = m_] { m.Label_wzClick(); });
    site->on_hover = [&m = m_] { m.Label_wzMouseMove(); };
    Follow([site, &m = m_] { site->ShowHot(m.Label_wz_hot); });
    ClickLabel* mail =
        MakeLabel(view, QRect(198, 265, 180, 18), m_.Label_em, [&m = m_] { m.Label_emClick(); });
    mail->on_hover = [&m = m_] { m.Label_emMouseMove(); };
    Follow([mail, &m = m_] { mail->ShowHot(m.Label_em_hot); });
  }

  void BuildSettingsPanel(QWidget* view, QRect place) {
    auto* panel = new QFrame(view);
    panel->setObjectName("Panel_Set");
    panel->setGeometry(place);
    panel->setFrameStyle(QFrame::Box | QFrame::Plain);
    FollowVisible(panel, m_.Panel_Set);
    MakeButtonLabel(panel, QRect(8, 6, 64, 20), m_.LabelSet, [&m = m_] { m.LabelSetClick(); });
    MakeLabel(panel, QRect(86, 7, 64, 18), m_.Label_Net, [&m = m_] { m.Label_NetClick(); });
    MakeLabel(panel, QRect(160, 7, 40, 18), m_.Label_TestSpeed,
              [&a = a_] { a.Label_TestSpeedClick(); });
    struct Option {
      const CheckBox& box;
      std::function<void(bool)> click;
    };
    shell::MainWindowModel& m = m_;
    const Option options[] = {
        {m.CheckBox_AutoFsx, [&m](bool c) { m.CheckBox_AutoFsxClick(c); }},
        {m.CheckBox_AutoFB, [&m](bool c) { m.CheckBox_AutoFBClick(c); }},
        {m.CheckBox_Autopwr, [&m](bool c) { m.CheckBox_AutopwrClick(c); }},
        {m.CheckBox_AutoF10, [&m](bool c) { m.CheckBox_AutoF10Click(c); }},
        {m.CheckBox_AddZentaqInfo, [&a = a_](bool c) { a.CheckBox_AddZentaqInfoClick(c); }},
        {m.CheckBox_AutoFin, [&m](bool c) { m.CheckBox_AutoFinClick(c); }},
        {m.CheckBox_DM1A0001, [&m](bool c) { m.CheckBox_DM1A0001Click(c); }},
        {m.CheckBox_Ver2, [&m](bool c) { m.CheckBox_Ver2Click(c); }},
        {m.CheckBox_dzhf10, [&m](bool c) { m.CheckBox_dzhf10Click(c); }}};
    int i = 0;
    for (const Option& option : options) {
      MakeCheckBox(panel, QRect(8 + (i % 3) * 122, 32 + (i / 3) * 28, 118, 22), option.box,
                   option.click);
      ++i;
    }
  }

  void BuildNetworkPanel(QWidget* view, QRect place) {
    auto* panel = new QFrame(view);
    panel->setObjectName("Panel_Net");
    panel->setGeometry(place);
    panel->setFrameStyle(QFrame::Box | QFrame::Plain);
    FollowVisible(panel, m_.Panel_Net);
    MakeCombo(panel, QRect(8, 6, 110, 22), m_.ComboBox_Net,
              [&m = m_](int index) { m.ComboBox_NetChange(index); });
    MakeCheckBox(panel, QRect(130, 6, 120, 22), m_.CheckBox_ChkPsw,
                 [&m = m_](bool checked) { m.CheckBox_ChkPswClick(checked); });
    Caption(panel, QRect(8, 40, 50, 18), "IP地址");
    MakeEdit(panel, QRect(58, 38, 140, 22), m_.LbEdit_IP, shell::kProxyTextLimit,
             [&m = m_](std::string text) { m.LbEdit_IPChange(std::move(text)); });
    Caption(panel, QRect(210, 40, 40, 18), "端　口");
    QLineEdit* port =
        MakeEdit(panel, QRect(252, 38, 60, 22), m_.LbEdit_Port, shell::kPortTextLimit,
                 [&m = m_](std::string text) { m.LbEdit_PortChange(std::move(text)); });
    port->setObjectName("LbEdit_Port");
    // Digits only, however text comes in: typed (the key filter), pasted,
    // dropped or committed by an input method (the validator).
    port->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString("[0-9]{0,%1}").arg(shell::kPortTextLimit)), port));
    port->installEventFilter(new KeyFilter(port, [](QKeyEvent& key) {
      if (key.key() == Qt::Key_Backspace) return true;
      if (IsEditingKey(key)) return true;
      const QString text = key.text();
      return text.size() == 1 && shell::MainWindowModel::LbEdit_PortKeyPress(text.at(0).unicode());
    }));
    Caption(panel, QRect(8, 72, 50, 18), "用户名");
    MakeEdit(panel, QRect(58, 70, 140, 22), m_.LbEdit_UserID, shell::kProxyTextLimit,
             [&m = m_](std::string text) { m.LbEdit_UserIDChange(std::move(text)); });
    Caption(panel, QRect(210, 72, 40, 18), "密　码");
    QLineEdit* password =
        MakeEdit(panel, QRect(252, 70, 110, 22), m_.LbEdit_UserPsw, shell::kProxyTextLimit,
                 [&m = m_](std::string text) { m.LbEdit_UserPswChange(std::move(text)); });
    password->setEchoMode(QLineEdit::Password);
    MakeLabel(panel, QRect(320, 98, 48, 18), m_.Label_return, [&m = m_] { m.Label_returnClick(); });
  }

  void BuildSpeedPanel(QWidget* view, QRect place) {
    auto* panel = new QFrame(view);
    panel->setObjectName("Panel_Speed");
    panel->setGeometry(place);
    panel->setFrameStyle(QFrame::Box | QFrame::Plain);
    FollowVisible(panel, m_.Panel_Speed);
    auto* list = new QTextEdit(panel);
    list->setGeometry(6, 6, 290, 110);
    list->setReadOnly(true);
    Follow([list, &m = m_, shown = std::string("\x01")]() mutable {
      if (m.RichEdit_Speed != shown) {
        shown = m.RichEdit_Speed;
        list->setPlainText(Q(shown));
      }
    });
    MakeButtonLabel(panel, QRect(302, 8, 66, 22), m_.Label_TestSpeed2,
                    [&a = a_] { a.Label_TestSpeedClick(); });
    MakeButtonLabel(panel, QRect(302, 36, 66, 22), m_.Label_testspeed_exit,
                    [&a = a_] { a.Label_testspeed_exitClick(); });
    Caption(panel, QRect(302, 70, 70, 36), "数值大=\n速度快");
  }

  void BuildSupplementView(QWidget* back) {
    auto* view = new QFrame(back);
    view->setObjectName("Panel_2");
    view->setGeometry(ViewPlace());
    FollowVisible(view, m_.Panel_2);
    supplement::SupplementPanel& s = m_.supplement;
    MakeRadios(view, QRect(6, 4, 236, 124), "需要什么？", s.RadioGroup_ZLZL, 2, QSize(112, 24),
               [&s](int index) { s.RadioGroup_ZLZLClick(index); });
    MakeRadios(view, QRect(248, 4, 132, 124), "需要多少？", s.RadioGroup_SJL, 1, QSize(120, 24),
               [&s](int index) { s.RadioGroup_SJL.index = index; });
    auto* code_group = new QGroupBox(view);
    code_group->setGeometry(6, 132, 374, 54);
    Follow([code_group, &s] {
      if (code_group->isEnabled() != s.code_group_enabled)
        code_group->setEnabled(s.code_group_enabled);
    });
    Caption(code_group, QRect(8, 8, 56, 18), "股票代码");
    QLineEdit* code = MakeEdit(code_group, QRect(64, 6, 96, 22), s.Lb_DM,
                               static_cast<int>(supplement::kCodeBoxMaxChars),
                               [&s](std::string text) { s.Lb_DM.text = std::move(text); });
    code->installEventFilter(new KeyFilter(code, [&s](QKeyEvent& key) {
      if (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) {
        s.Lb_DMKeyDown(supplement::kKeyEnter);
        return false;
      }
      if (key.key() == Qt::Key_Backspace || IsEditingKey(key)) return true;
      const QString text = key.text();
      if (text.size() != 1 || text.at(0).unicode() > 0x7F) return false;
      return s.Lb_DMKeyPress(static_cast<char>(text.at(0).unicode())) != '\0';
    }));
    Caption(code_group, QRect(8, 32, 300, 18), "格式:市场+代码,如:SH600100");
    MakeButtonLabel(view, QRect(6, 192, 80, 24), s.Label_KSXZ, [&s] { s.Label_KSXZClick(); });
    MakeButtonLabel(view, QRect(6, 192, 80, 24), s.Label_TZXZ, [&s] { s.Label_TZXZClick(); });
    MakeButtonLabel(view, QRect(300, 192, 80, 24), m_.Label_Hide2,
                    [&m = m_] { m.Label_Hide2Click(); });
    auto* gauge_group = new QGroupBox(view);
    gauge_group->setGeometry(6, 222, 374, 56);
    Follow([gauge_group, &s, shown = std::string()]() mutable {
      if (s.GBoxJindu != shown) {
        shown = s.GBoxJindu;
        gauge_group->setTitle(Q(shown));
      }
    });
    MakeGauge(gauge_group, QRect(8, 24, 358, 18), s.Gauge1, QColor(0xE0, 0x20, 0x20));
  }

  void BuildNoticeView(QWidget* back) {
    auto* view = new QTextBrowser(back);
    view->setObjectName("RichEdit1");
    view->setGeometry(ViewPlace());
    view->setOpenLinks(false);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QObject::connect(view, &QTextBrowser::anchorClicked, view, [&m = m_](const QUrl& url) {
      m.RichEdit1LinkClick(url.toString().toStdString());
    });
    FollowVisible(view, m_.RichEdit1);
    Follow([view, &m = m_, shown = std::string("\x01")]() mutable {
      if (m.RichEdit1_text == shown) return;
      shown = m.RichEdit1_text;
      // Addresses in the text become links, as the notice view detects them.
      QString html = Q(shown).toHtmlEscaped();
      static const QRegularExpression address(R"((https?://[^\s<>"]+|www\.[^\s<>"]+))");
      html.replace(address, R"(<a href="\1">\1</a>)");
      html.replace("\n", "<br>");
      view->setHtml(html);
    });
  }

  void BuildUpdateView(QWidget* back) {
    auto* view = new QFrame(back);
    view->setObjectName("Panel_5");
    view->setGeometry(ViewPlace());
    FollowVisible(view, m_.Panel_5);
    auto* update = new QGroupBox(QString::fromUtf8("升级程序"), view);
    update->setGeometry(6, 4, 374, 118);
    MakeRadios(update, QRect(4, 20, 360, 22), nullptr, m_.RadioGroup1, 2, QSize(120, 22),
               [&m = m_](int index) { m.RadioGroup1.index = index; });
    MakeLabel(update, QRect(10, 50, 200, 18), m_.Label4, [] {});
    QLabel* file_caption = Caption(update, QRect(212, 48, 52, 20), "升级文件");
    MakeEdit(update, QRect(264, 46, 102, 22), m_.LabeledEdit_UpdateFile, kUpdateFileMaxChars,
             [&m = m_](std::string text) { m.LabeledEdit_UpdateFile.text = std::move(text); });
    Follow([file_caption, &m = m_] {
      if (file_caption->isVisibleTo(file_caption->parentWidget()) !=
          m.LabeledEdit_UpdateFile.visible) {
        file_caption->setVisible(m.LabeledEdit_UpdateFile.visible);
      }
    });
    MakeGauge(update, QRect(10, 72, 286, 18), m_.ProgressBar1, QColor(0x1E, 0x4A, 0x8E));
    MakeButtonLabel(update, QRect(300, 70, 66, 22), m_.Label5, [&a = a_] { a.Label5Click(); });

    auto* contact = new TrackingFrame(view, QRect(6, 130, 374, 96));
    contact->setFrameStyle(QFrame::Box | QFrame::Plain);
    contact->on_mouse_move = [&m = m_] { m.GroupBox_ContactMouseMove(); };
    Caption(contact, QRect(10, 8, 200, 18), "联系我们");
    MakeLabel(contact, QRect(10, 34, 350, 18), m_.Label_dianhuaqq, [] {});
    ClickLabel* site =
        MakeLabel(contact, QRect(10, 60, 350, 18), m_.Label_wz2, [&m = m_] { m.Label_wz2Click(); });
    site->on_hover = [&m = m_] { m.Label_wz2MouseMove(); };
    Follow([site, &m = m_] { site->ShowHot(m.Label_wz2_hot); });
  }

  void BuildStatusBar(QWidget* back) {
    auto* bar = new QWidget(back);
    bar->setObjectName("Panel1");
    bar->setGeometry(0, 297, 478, 25);
    int rest = 478;
    for (const int width : shell::kStatusFieldWidths) rest -= width > 0 ? width : 0;
    int x = 0;
    for (int field = 0; field < 5; ++field) {
      const int fixed = shell::kStatusFieldWidths[static_cast<std::size_t>(field)];
      const int width = fixed > 0 ? fixed : rest;
      const Qt::Alignment side = field >= 3 ? Qt::AlignRight : Qt::AlignLeft;
      auto* status = new StatusField(bar, QRect(x, 1, width, 23), side);
      status->setObjectName(QString("Panel_sta%1").arg(field));
      status->on_click = [&m = m_, field] { m.StatusFieldClick(field); };
      if (field <= 2) status->setCursor(Qt::PointingHandCursor);
      Follow([status, &m = m_, field, shown = std::string("\x01"),
              hint = std::string("\x01")]() mutable {
        const std::string& text = m.panels[static_cast<std::size_t>(field)];
        if (text != shown) {
          shown = text;
          status->setText(Q(shown));
        }
        std::string now_hint = m.StatusFieldHint(field);
        if (now_hint != hint) {
          hint = std::move(now_hint);
          status->setToolTip(Q(hint));
        }
      });
      x += width;
    }
  }

  MainWindow& w_;
  shell::MainWindowModel& m_;
  shell::WindowActions& a_;
  std::vector<std::function<void()>> refreshers_;
};

MainWindow::MainWindow(shell::MainWindowModel& model, shell::WindowActions& actions, bool tray)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), model_(model), actions_(actions) {
  setObjectName(QString::fromUtf8(shell::kMainWindowClass.data(),
                                  static_cast<qsizetype>(shell::kMainWindowClass.size())));
  setFixedSize(shell::kWindowWidth, shell::kWindowHeight);
  setFont(WindowFont());
  setWindowIcon(skin::ProgramIcon());
  setAutoFillBackground(false);
  // The rounded region: the corners outside it are not the window's.
  QPainterPath outline;
  outline.addRoundedRect(QRectF(0, 0, width(), height()), 3, 3);
  setMask(QRegion(outline.toFillPolygon().toPolygon()));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  Builder builder(*this, model_, actions_);
  builder.BuildAll();
  refreshers_ = builder.TakeRefreshers();
  // The icon is made even when no notification area is there yet: Qt adds
  // it once one appears. The window is only kept out of sight when there
  // is one now.
  if (tray) BuildTray();
  model_.tray_available = tray && QSystemTrayIcon::isSystemTrayAvailable();
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    idle_connection_ =
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { Refresh(); });
  }
  Refresh();
}

MainWindow::~MainWindow() {
  disconnect(idle_connection_);
  if (tray_) tray_->hide();
}

void MainWindow::BuildTray() {
  tray_ = new QSystemTrayIcon(this);
  tray_menu_ = std::make_unique<QMenu>();
  tray_menu_->setFont(WindowFont());
  menu_title_ = tray_menu_->addAction(QString(), [this] { model_.popmnbiaotiClick(); });
  QFont bold = WindowFont(true);
  menu_title_->setFont(bold);
  tray_menu_->addSeparator();
  menu_ym58_ = tray_menu_->addAction(QString::fromUtf8("权证总量以万为单位"),
                                     [this] { model_.pmn_YM58VOL10000Click(); });
  menu_ym58_->setCheckable(true);
  QAction* convert = tray_menu_->addAction(QString::fromUtf8("转换Zentaq信息地雷到操盘手"));
  convert->setVisible(model_.pmnZentaqInfo2CPS);
  tray_menu_->addSeparator();
  tray_menu_->addAction(QString::fromUtf8("显示窗口"), [this] { model_.popmnShowClick(); });
  tray_menu_->addAction(QString::fromUtf8("隐藏窗口"), [this] { model_.popmnhideClick(); });
  tray_menu_->addSeparator();
  tray_menu_->addAction(QString::fromUtf8("退 出"), [this] { actions_.pmnExitClick(); });
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
              model_.TrayLeftClick();
            } else if (reason == QSystemTrayIcon::Context) {
              tray_menu_->popup(QCursor::pos());
            }
          });
}

void MainWindow::Refresh() {
  // A message box opened by a handler runs its own loop; the refresh it
  // triggers must not run inside this one.
  if (refreshing_) return;
  refreshing_ = true;
  RefreshTray();
  RefreshWindowState();
  if (isVisible()) {
    for (const auto& refresher : refreshers_) refresher();
  }
  refreshing_ = false;
}

void MainWindow::RefreshWindowState() {
  // Only the model's changes are followed, so a user who restores a
  // minimised window by hand keeps it.
  const bool wanted = model_.window_visible;
  if (wanted != shown_wanted_) {
    shown_wanted_ = wanted;
    if (wanted) {
      for (const auto& refresher : refreshers_) refresher();
      showNormal();
      // Brought up from the tray or by a message: above the other windows.
      raise();
      activateWindow();
    } else if (model_.tray_available) {
      hide();
    } else {
      // Without a notification area a hidden window could not be found
      // again: it is minimised instead.
      showMinimized();
    }
  }
  if (model_.raise_count != seen_raise_count_) {
    seen_raise_count_ = model_.raise_count;
    if (wanted) {
      showNormal();
      raise();
      activateWindow();
    }
  }
}

void MainWindow::RefreshTray() {
  if (!tray_) return;
  if (tray_->isVisible() != model_.tray_shown) tray_->setVisible(model_.tray_shown);
  if (model_.tray.icon != shown_tray_icon_) {
    shown_tray_icon_ = model_.tray.icon;
    tray_->setIcon(skin::TrayIcon(shown_tray_icon_ == "Image_CNT"));
  }
  if (model_.tray.tip != shown_tray_tip_) {
    shown_tray_tip_ = model_.tray.tip;
    tray_->setToolTip(Q(shown_tray_tip_));
  }
  const QString title = Q(model_.popmnbiaoti);
  if (menu_title_->text() != title) menu_title_->setText(title);
  if (menu_ym58_->isChecked() != model_.pmn_YM58VOL10000) {
    menu_ym58_->setChecked(model_.pmn_YM58VOL10000);
  }
}

QPixmap MainWindow::Render() {
  for (const auto& refresher : refreshers_) refresher();
  return grab();
}

void MainWindow::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  skin::PaintBackground(p, size());
  // The painted frame: a 2-pixel grey rounded rectangle.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(skin::kFrame, 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 3.5, 3.5);
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  // The borderless window is moved by its background and title strip.
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing is always allowed: the program's exit sequence follows and the
  // loop ends.
  event->ignore();
  actions_.Close();
}

}  // namespace tovik::qt
