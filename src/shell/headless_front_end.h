// The front end for a machine without a display (or `--headless`): what a
// user would see, printed one line each with a time stamp — the status
// panels as they change and every message box — while questions take their
// default button. The program itself runs exactly as with the window.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "platform/dialogs.h"
#include "platform/thread_annotations.h"
#include "shell/main_window_model.h"

namespace tovik::shell {

// "hh:mm:ss.mmm" of a local time.
std::string TimeStampText(platform::DateTime time);

// One printed line: the time stamp, a tag and the text with its line breaks
// turned into blanks.
std::string HeadlessLine(platform::DateTime time, std::string_view tag, std::string_view text);

class HeadlessFrontEnd final : public platform::Dialogs {
 public:
  explicit HeadlessFrontEnd(std::ostream& out,
                            std::function<platform::DateTime()> now = platform::NowLocal);

  // Prints every status-panel change of the model from now on.
  void Attach(MainWindowModel& model);

  platform::MessageAnswer MessageBox(std::string_view text, std::string_view caption,
                                     platform::MessageButtons buttons,
                                     platform::MessageIcon icon) override;
  // No one can pick a folder here: the choice is cancelled.
  std::optional<std::string> BrowseForFolder(std::string_view caption,
                                             std::string_view start) override;
  void SetClipboardText(std::string_view text) override;
  bool AsksAPerson() const override { return false; }

 private:
  void Print(std::string_view tag, std::string_view text);

  platform::Mutex mutex_;
  std::ostream& out_ GUARDED_BY(mutex_);
  std::function<platform::DateTime()> now_;
};

}  // namespace tovik::shell
