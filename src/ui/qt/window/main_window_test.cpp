#include "ui/qt/window/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>

#include "platform/sleep_clock.h"
#include "settings/settings_catalogue.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "ui/qt/qt_ui_loop.h"
#include "ui/qt/window/setup_window.h"

namespace tovik::qt {
namespace {

// One application for the whole test program, drawn off screen.
QApplication& App() {
  static int argc = 1;
  static char name[] = "tovik_qt_window_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

class RecordingActions final : public shell::WindowActions {
 public:
  void LabelCntClick() override { calls.push_back("LabelCntClick"); }
  void LabelDCntClick() override { calls.push_back("LabelDCntClick"); }
  void ComboBox_IPChange(int) override { calls.push_back("ComboBox_IPChange"); }
  void RadioGroup_PortSLClick(int) override { calls.push_back("RadioGroup_PortSLClick"); }
  void RadioGroup_SvrSelectClick(int) override { calls.push_back("RadioGroup_SvrSelectClick"); }
  void CheckBox_AutoCNTClick(bool) override { calls.push_back("CheckBox_AutoCNTClick"); }
  void CheckBox_AutoChgSvrClick(bool) override { calls.push_back("CheckBox_AutoChgSvrClick"); }
  void CheckBox_AddZentaqInfoClick(bool) override {
    calls.push_back("CheckBox_AddZentaqInfoClick");
  }
  void Label_3Click() override { calls.push_back("Label_3Click"); }
  void Label_TestSpeedClick() override { calls.push_back("Label_TestSpeedClick"); }
  void Label_testspeed_exitClick() override { calls.push_back("Label_testspeed_exitClick"); }
  void Label5Click() override { calls.push_back("Label5Click"); }
  void pmnExitClick() override { calls.push_back("pmnExitClick"); }
  void Close() override { calls.push_back("Close"); }
  std::vector<std::string> calls;
};

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    model_.ComboBox_IP.items = {"主站1(电信)", "主站2(电信)", "主站3(网通)"};
    model_.ComboBox_IP.index = 0;
    model_.LabeledEdit_ID.text = "guest";
    model_.LabeledEdit_Pswd.text = "secret";
    model_.ShowOptionHints();
    model_.tray_shown = true;
    model_.ShowMainWindow();
    window_.Refresh();
  }

  // The window drawn now, saved for a person to look at.
  void Shoot(const std::string& name) {
    std::filesystem::create_directories(TOVIK_SCREENSHOT_DIR);
    const QPixmap picture = window_.Render();
    ASSERT_EQ(picture.size(), QSize(shell::kWindowWidth, shell::kWindowHeight));
    ASSERT_TRUE(picture.save(
        QString::fromStdString(std::string(TOVIK_SCREENSHOT_DIR) + "/" + name + ".png")));
  }

  // Exactly `view` of the four views is shown, and so is every one of
  // `texts`, in some visible label, button, box title, edit or list.
  void ExpectShows(const char* view, std::initializer_list<const char*> texts) {
    for (const char* each : {"Panel_1", "Panel_2", "RichEdit1", "Panel_5"}) {
      EXPECT_EQ(Child<QWidget>(each)->isVisible(), std::string(each) == view) << each;
    }
    for (const char* text : texts) EXPECT_TRUE(ShowsText(QString::fromUtf8(text))) << text;
  }
  bool ShowsText(const QString& text) {
    for (const QWidget* widget : window_.findChildren<QWidget*>()) {
      if (!widget->isVisible()) continue;
      QString shown;
      if (const auto* label = qobject_cast<const QLabel*>(widget)) shown = label->text();
      if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) shown = button->text();
      if (const auto* box = qobject_cast<const QGroupBox*>(widget)) shown = box->title();
      if (const auto* edit = qobject_cast<const QTextEdit*>(widget)) shown = edit->toPlainText();
      if (const auto* line = qobject_cast<const QLineEdit*>(widget)) shown = line->text();
      if (const auto* list = qobject_cast<const QComboBox*>(widget)) shown = list->currentText();
      if (shown.contains(text)) return true;
    }
    return false;
  }

  template <class W>
  W* Child(const char* name) {
    W* widget = window_.findChild<W*>(QString::fromUtf8(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  QApplication& app_ = App();
  QtUiLoop loop_{app_};
  testing::TempDir home_;
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  shell::MainWindowModel model_{loop_, state_, dialogs_, settings_, clock_, shell_};
  RecordingActions actions_;
  MainWindow window_{model_, actions_, false};
};

TEST_F(MainWindowTest, EveryViewAndPanelRenders) {
  // The connection view, locked and then unlocked.
  model_.panels = {"未连接 1", "★", " 正在连接…", " CHG:99", "12.50KB"};
  Shoot("view-1-connection");
  ExpectShows("Panel_1", {"未连接 1", "正在连接…", "12.50KB", "主站1(电信)", "guest"});
  EXPECT_TRUE(Child<QWidget>("Panel_Set")->isVisible());
  model_.LabelSetClick();
  Shoot("view-1-settings-unlocked");
  ExpectShows("Panel_1", {});
  model_.Label_NetClick();
  model_.ComboBox_NetChange(3);
  model_.Timer_NetSetTimer();  // "返 回" blinks off, then on
  model_.Timer_NetSetTimer();
  Shoot("view-1-proxy-panel");
  ExpectShows("Panel_1", {});
  EXPECT_TRUE(Child<QWidget>("Panel_Net")->isVisible());
  EXPECT_FALSE(Child<QWidget>("Panel_Set")->isVisible());
  model_.Label_returnClick();
  model_.Panel_Set = false;
  model_.Panel_Speed = true;
  model_.RichEdit_Speed = "主站1(电信)  12.35KB (最快)\n主站2(电信)   8.10KB\n主站3(网通)  未知  ";
  Shoot("view-1-speed-panel");
  ExpectShows("Panel_1", {"12.35KB (最快)", "未知"});
  EXPECT_TRUE(Child<QWidget>("Panel_Speed")->isVisible());
  model_.Label_2Click();
  model_.supplement.RadioGroup_ZLZLClick(6);
  model_.supplement.Gauge1 = {100, 40};
  Shoot("view-2-supplement");
  ExpectShows("Panel_2", {"需要什么？", "需要多少？", "股票代码"});
  model_.Label_4Click();
  model_.RichEdit1_text = "今日公告：行情服务器升级完成。\n详情请看 http://127.0.0.1/notice.html";
  Shoot("view-4-notices");
  ExpectShows("RichEdit1", {"今日公告：行情服务器升级完成。", "http://127.0.0.1/notice.html"});
  model_.Label_5Click();
  model_.ProgressBar1 = {100, 35};
  model_.Label4.text = "下载进度：12.35KB";
  Shoot("view-5-update");
  ExpectShows("Panel_5", {"升级程序", "下载进度：12.35KB", "联系我们"});
}

// A server group that start-up removed is not drawn (no blank button to
// click); the update file box is drawn on the update view.
TEST_F(MainWindowTest, ARemovedServerGroupIsNotDrawnAndTheUpdateFileBoxIs) {
  model_.RadioGroup_SvrSelect.items.pop_back();
  window_.Refresh();
  const QRadioButton* telecom = nullptr;
  for (const QRadioButton* button : window_.findChildren<QRadioButton*>()) {
    if (button->text() == QString::fromUtf8("只用电信主站")) telecom = button;
  }
  ASSERT_NE(telecom, nullptr);
  int shown = 0;
  for (const QRadioButton* button : telecom->parentWidget()->findChildren<QRadioButton*>()) {
    if (button->isVisible()) ++shown;
  }
  EXPECT_EQ(shown, 2);

  model_.Label_5Click();
  window_.Refresh();
  EXPECT_TRUE(ShowsText(QString::fromUtf8("升级文件")));
  EXPECT_TRUE(ShowsText(QString::fromUtf8("MarlCltSetup.exe")));
  model_.LabeledEdit_UpdateFile.visible = false;  // an edition without the update
  window_.Refresh();
  EXPECT_FALSE(ShowsText(QString::fromUtf8("升级文件")));
}

// Text reaches the port box by paste and by an input method's commit, not
// only by keys: only digits get in, and no port 0 is stored for the rest.
TEST_F(MainWindowTest, ThePortBoxTakesOnlyDigitsHoweverTextComes) {
  model_.LabelSetClick();
  model_.Label_NetClick();
  window_.Refresh();
  QLineEdit* port = Child<QLineEdit>("LbEdit_Port");
  ASSERT_NE(port, nullptr);
  port->setFocus();
  port->clear();
  QApplication::clipboard()->setText("80ab");
  port->paste();
  EXPECT_EQ(port->text(), QString());
  QApplication::clipboard()->setText("1080");
  port->paste();
  EXPECT_EQ(port->text(), QString("1080"));
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("端口"));
  QCoreApplication::sendEvent(port, &commit);
  EXPECT_EQ(port->text(), QString("1080"));
  window_.Refresh();
  EXPECT_EQ(model_.LbEdit_Port.text, "1080");
}

// Brought up, the window comes above the others and takes the focus.
TEST_F(MainWindowTest, BringUpRaisesTheWindowAboveOthers) {
  model_.HideWindow();
  window_.Refresh();
  QWidget other;
  other.setGeometry(0, 0, 200, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }, 10'000));
  model_.ShowMainWindow();
  window_.Refresh();
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window_; }, 10'000));
}

// A real mouse move over a link makes it hot; the frame below it, which
// cools the links when the mouse is over its background, does not get the
// move too.
TEST_F(MainWindowTest, AMouseMoveOverALinkMakesItHot) {
  model_.Label_5Click();
  window_.Refresh();
  QLabel* site = nullptr;
  for (QLabel* label : window_.findChildren<QLabel*>()) {
    if (label->isVisible() && label->text() == QString::fromUtf8("http://127.0.0.1/")) site = label;
  }
  ASSERT_NE(site, nullptr);
  QTest::mouseMove(site->parentWidget(), QPoint(2, 2));
  QTest::mouseMove(site, site->rect().center());
  QTest::qWait(50);
  EXPECT_TRUE(model_.Label_wz2_hot);
  window_.Refresh();
  EXPECT_TRUE(site->font().underline());
}

TEST_F(MainWindowTest, NavigationButtonsShowTheirViews) {
  Child<QToolButton>("Label_2")->click();
  window_.Refresh();
  EXPECT_TRUE(model_.Panel_2);
  EXPECT_FALSE(Child<QToolButton>("Label_2")->isEnabled());
  Child<QToolButton>("Label_5")->click();
  window_.Refresh();
  EXPECT_TRUE(model_.Panel_5);
  EXPECT_TRUE(Child<QWidget>("Panel_5")->isVisible());
  EXPECT_FALSE(Child<QWidget>("Panel_2")->isVisible());
  Child<QToolButton>("Label_3")->click();
  EXPECT_EQ(actions_.calls, std::vector<std::string>{"Label_3Click"});
}

TEST_F(MainWindowTest, PortBoxTakesDigitsOnlyAndStoresTheNumber) {
  model_.Label_NetClick();
  model_.ComboBox_NetChange(3);
  model_.Timer_NetSetTimer();
  window_.Refresh();
  auto* port = Child<QWidget>("Panel_Net")->findChildren<QLineEdit*>().at(1);
  ASSERT_TRUE(port->isEnabled());
  port->setFocus();
  QTest::keyClicks(port, "1a0b8-0");
  EXPECT_EQ(port->text(), "1080");
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kProxyPort), 1080);
  QTest::keyClick(port, Qt::Key_Backspace);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kProxyPort), 108);
}

TEST_F(MainWindowTest, TypedUserNumberIsCutToTheBox) {
  const auto boxes = Child<QWidget>("Panel_1")->findChildren<QLineEdit*>();
  QLineEdit* user = boxes.at(0);
  user->clear();
  QTest::keyClicks(user, "12345678901234567890");
  EXPECT_EQ(model_.LabeledEdit_ID.text, "123456789012");
  EXPECT_EQ(settings_.ReadSettingString(settings::kName), "123456789012");
}

TEST_F(MainWindowTest, StatusTextIsDrawnInTheSamePassThatPostedIt) {
  // The loop runs the posted work and, having nothing more to do, waits
  // for the timer that ends it: the text must be drawn by then.
  QEventLoop pass;
  loop_.Post([this] { model_.ShowStatus("已连接", 2); });
  QTimer::singleShot(1, &pass, [&pass] { pass.exit(); });
  pass.exec();
  auto* field = Child<QLabel>("Panel_sta2");
  EXPECT_EQ(field->text(), " 已连接");
}

TEST(SetupWindow, DrawsTheInstallerAndForwardsItsButtons) {
  QApplication& app = App();
  QtUiLoop loop(app);
  testing::TempDir home;
  settings::SettingsStore settings(home.path());
  settings.WriteSettingString(settings::kZentaqInstPath, "D:\\Zentaq");
  settings.WriteSettingString(settings::kFoxAppPath, "E:\\Fox");
  settings.WriteSettingString(settings::kFoxVersion, "5.0");
  platform::ScriptedDialogs dialogs;
  install::SetupDialog model(install::SetupDeps{
      loop, [] { return false; }, [] {}, settings, dialogs, home.path(), home.path(), home.path(),
      home.path(), [](std::string_view) {}, [] {}, [] {}});
  model.Create();
  model.visible = true;
  SetupWindow window(model);
  window.Refresh();
  ASSERT_TRUE(window.isVisible());
  const auto edits = window.findChildren<QLineEdit*>();
  ASSERT_EQ(edits.size(), 2);
  EXPECT_EQ(edits[0]->text(), "D:\\Zentaq");
  const auto groups = window.findChildren<QGroupBox*>();
  ASSERT_EQ(groups.size(), 2);
  EXPECT_FALSE(groups[1]->isEnabled());  // Foxtrader 5.0 needs no driver
  std::filesystem::create_directories(TOVIK_SCREENSHOT_DIR);
  ASSERT_TRUE(window.grab().save(QString(TOVIK_SCREENSHOT_DIR) + "/setup-dialog.png"));
  // The replace button runs the replacement: no engine library here, so it fails.
  for (QPushButton* button : groups[0]->findChildren<QPushButton*>()) {
    if (button->text().startsWith(QString::fromUtf8("替换"))) button->click();
  }
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].icon, platform::MessageIcon::kWarning);
}

}  // namespace
}  // namespace tovik::qt
