#include "ui/qt/window/qt_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>

namespace tovik::qt {

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QMessageBox::Icon IconOf(platform::MessageIcon icon) {
  switch (icon) {
    case platform::MessageIcon::kInformation: return QMessageBox::Information;
    case platform::MessageIcon::kQuestion: return QMessageBox::Question;
    case platform::MessageIcon::kWarning: return QMessageBox::Warning;
    case platform::MessageIcon::kError: return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

platform::MessageAnswer QtDialogs::MessageBox(std::string_view text, std::string_view caption,
                                              platform::MessageButtons buttons,
                                              platform::MessageIcon icon) {
  const bool question = buttons == platform::MessageButtons::kYesNo;
  QMessageBox box(IconOf(icon), FromUtf8(caption), FromUtf8(text),
                  question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent_);
  box.setDefaultButton(question ? QMessageBox::Yes : QMessageBox::Ok);
  const int pressed = box.exec();
  if (!question) return platform::MessageAnswer::kOk;
  return pressed == QMessageBox::Yes ? platform::MessageAnswer::kYes : platform::MessageAnswer::kNo;
}

std::optional<std::string> QtDialogs::BrowseForFolder(std::string_view caption,
                                                      std::string_view start) {
  const QString folder =
      QFileDialog::getExistingDirectory(parent_, FromUtf8(caption), FromUtf8(start));
  if (folder.isEmpty()) return std::nullopt;
  return folder.toStdString();
}

void QtDialogs::SetClipboardText(std::string_view text) {
  QGuiApplication::clipboard()->setText(FromUtf8(text));
}

void QtDialogs::Beep(int /*hertz*/, int /*ms*/) { QApplication::beep(); }

}  // namespace tovik::qt
