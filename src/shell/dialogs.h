// Message boxes, the folder picker and the clipboard of the main window. The
// Qt window shows real dialogs, the headless front end prints the text and
// takes the default button, and tests script the answers.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::shell {

enum class MessageButtons { kOk, kYesNo };
enum class MessageIcon { kInformation, kQuestion, kWarning, kError };
enum class MessageAnswer { kOk, kYes, kNo };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the message and returns the button pressed. UI thread.
  virtual MessageAnswer MessageBox(std::string_view text, std::string_view caption,
                                   MessageButtons buttons, MessageIcon icon) = 0;
};

// For tests: records every message and answers from a script, then with the
// default button (OK, or Yes).
class ScriptedDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string text;
    std::string caption;
    MessageButtons buttons;
    MessageIcon icon;
  };

  MessageAnswer MessageBox(std::string_view text, std::string_view caption,
                           MessageButtons buttons, MessageIcon icon) override {
    shown_.push_back({std::string(text), std::string(caption), buttons, icon});
    if (!answers_.empty()) {
      const MessageAnswer answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    return buttons == MessageButtons::kOk ? MessageAnswer::kOk : MessageAnswer::kYes;
  }

  void Answer(MessageAnswer answer) { answers_.push_back(answer); }
  const std::vector<Shown>& shown() const { return shown_; }

 private:
  std::deque<MessageAnswer> answers_;
  std::vector<Shown> shown_;
};

}  // namespace tovik::shell
