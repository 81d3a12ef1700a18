// The window's message boxes, folder picker, clipboard and beeps on Qt
// Widgets. Each box is modal and runs its own event loop, as the window's
// boxes always did; the caption and icon are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.h"

class QWidget;

namespace tovik::qt {

class QtDialogs final : public platform::Dialogs {
 public:
  // Boxes are centred over `parent` while it shows; none when it is null.
  void SetParent(QWidget* parent) { parent_ = parent; }

  platform::MessageAnswer MessageBox(std::string_view text, std::string_view caption,
                                     platform::MessageButtons buttons,
                                     platform::MessageIcon icon) override;
  std::optional<std::string> BrowseForFolder(std::string_view caption,
                                             std::string_view start) override;
  void SetClipboardText(std::string_view text) override;
  // The desktop's own short sound; pitch and length are not ours to choose.
  void Beep(int hertz, int ms) override;

 private:
  QWidget* parent_ = nullptr;
};

}  // namespace tovik::qt
