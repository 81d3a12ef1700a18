// Plain-data stand-ins for the window's controls: a label used as a button,
// a check box, an edit box, a choice (radio group or drop-down list) and a
// gauge. Models in several layers own them; the Qt window draws them and the
// headless front end ignores them.
#pragma once

#include <string>
#include <vector>

namespace tovik::platform {

struct Label {
  std::string text;
  bool grey = false;
  bool visible = true;
};

struct CheckBox {
  std::string caption;
  bool checked = false;
  bool enabled = true;
  std::string hint{};
  bool visible = true;
};

struct Edit {
  std::string text;
  std::string hint{};
  bool enabled = true;
  bool visible = true;
};

struct Choice {
  std::vector<std::string> items;
  int index = -1;
  bool enabled = true;
  // The chosen item's text; empty when nothing is chosen.
  std::string Text() const {
    if (index < 0 || index >= static_cast<int>(items.size())) return {};
    return items[static_cast<std::size_t>(index)];
  }
};

struct Gauge {
  int max = 100;
  int position = 0;
};

}  // namespace tovik::platform
