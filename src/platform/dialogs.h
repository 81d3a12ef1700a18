// Message boxes, the folder picker and the clipboard of the main window. The
// Qt window shows real dialogs, the headless front end prints the text and
// takes the default button, and tests script the answers. Every call runs on
// the UI thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::platform {

enum class MessageButtons { kOk, kYesNo };
enum class MessageIcon { kInformation, kQuestion, kWarning, kError };
enum class MessageAnswer { kOk, kYes, kNo };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the message and returns the button pressed.
  virtual MessageAnswer MessageBox(std::string_view text, std::string_view caption,
                                   MessageButtons buttons, MessageIcon icon) = 0;
  // The folder picker, opened at `start`; nothing when the user cancels.
  virtual std::optional<std::string> BrowseForFolder(std::string_view caption,
                                                     std::string_view start) = 0;
  // Replaces the clipboard's text.
  virtual void SetClipboardText(std::string_view text) = 0;
  // A short tone; where there is no sound it does nothing.
  virtual void Beep(int /*hertz*/, int /*ms*/) {}
  // False where no person sees the messages (questions take their default
  // button): nobody is there to try again, or to close what stays open.
  virtual bool AsksAPerson() const { return true; }
};

// For tests: records every message, folder request and clipboard text, and
// answers from a script, then with the default (OK or Yes; no folder).
class ScriptedDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string text;
    std::string caption;
    MessageButtons buttons;
    MessageIcon icon;
  };

  MessageAnswer MessageBox(std::string_view text, std::string_view caption, MessageButtons buttons,
                           MessageIcon icon) override {
    shown_.push_back({std::string(text), std::string(caption), buttons, icon});
    if (!answers_.empty()) {
      const MessageAnswer answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    return buttons == MessageButtons::kOk ? MessageAnswer::kOk : MessageAnswer::kYes;
  }

  std::optional<std::string> BrowseForFolder(std::string_view caption,
                                             std::string_view start) override {
    folder_requests_.push_back({std::string(caption), std::string(start)});
    if (folders_.empty()) return std::nullopt;
    std::optional<std::string> folder = folders_.front();
    folders_.pop_front();
    return folder;
  }

  void SetClipboardText(std::string_view text) override { clipboard_.emplace_back(text); }
  void Beep(int hertz, int ms) override { beeps_.emplace_back(hertz, ms); }

  void Answer(MessageAnswer answer) { answers_.push_back(answer); }
  bool AsksAPerson() const override { return asks_a_person_; }
  void SetAsksAPerson(bool asks) { asks_a_person_ = asks; }
  // The next folder request returns `folder` (nothing: the user cancels).
  void ChooseFolder(std::optional<std::string> folder) { folders_.push_back(std::move(folder)); }

  const std::vector<Shown>& shown() const { return shown_; }
  // Caption and start folder of every folder request.
  const std::vector<std::pair<std::string, std::string>>& folder_requests() const {
    return folder_requests_;
  }
  // Every text put on the clipboard, oldest first.
  const std::vector<std::string>& clipboard() const { return clipboard_; }
  // Every beep's pitch and length, oldest first.
  const std::vector<std::pair<int, int>>& beeps() const { return beeps_; }

 private:
  bool asks_a_person_ = true;
  std::deque<MessageAnswer> answers_;
  std::deque<std::optional<std::string>> folders_;
  std::vector<Shown> shown_;
  std::vector<std::pair<std::string, std::string>> folder_requests_;
  std::vector<std::string> clipboard_;
  std::vector<std::pair<int, int>> beeps_;
};

}  // namespace tovik::platform
