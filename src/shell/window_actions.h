// What the window's controls reach beyond the main-window model: the
// connection supervisor's actions, the info-mine option (the info folder may
// move), the info editor and the ways to end. The program implements it; a
// window test gives a recording stand-in. UI thread only.
#pragma once

namespace tovik::shell {

class WindowActions {
 public:
  virtual ~WindowActions() = default;
  // The connection panel.
  virtual void LabelCntClick() = 0;
  virtual void LabelDCntClick() = 0;
  virtual void ComboBox_IPChange(int line) = 0;
  virtual void RadioGroup_PortSLClick(int choice) = 0;
  virtual void RadioGroup_SvrSelectClick(int filter) = 0;
  virtual void CheckBox_AutoCNTClick(bool checked) = 0;
  virtual void CheckBox_AutoChgSvrClick(bool checked) = 0;
  // The settings panel's info-mine option.
  virtual void CheckBox_AddZentaqInfoClick(bool checked) = 0;
  // The speed test's labels and the update's start/stop label.
  virtual void Label_TestSpeedClick() = 0;
  virtual void Label_testspeed_exitClick() = 0;
  virtual void Label5Click() = 0;
  // Navigation item 3.
  virtual void Label_3Click() = 0;
  // The tray's "退 出".
  virtual void pmnExitClick() = 0;
  // The window's close request.
  virtual void Close() = 0;
};

}  // namespace tovik::shell
