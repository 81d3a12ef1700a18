// The program's side of the relay's facts, kept in a SharedState as the
// program keeps them: for the tests that run the relay without the program.
#pragma once

#include <cstdint>
#include <string>

#include "relay/relay_ports.h"
#include "session/session_state.h"

namespace tovik::testing {

class StateRelayHooks : public relay::RelayHooks {
 public:
  explicit StateRelayHooks(session::SharedState& state) : state_(state) {}
  bool SessionRunning() override { return session_running; }
  bool TestMode() override { return state_.test_mode; }
  void EndTestMode() override { state_.test_mode = false; }
  void HoldStatusTexts() override { status_texts_held = true; }
  void ClientRegistered(const std::string& package) override {
    state_.shutting_down = false;
    state_.SetCurrentPackageName(package);
  }
  void YmPackageFolderKnown(const std::string& folder) override {
    state_.SetYmPackageFolder(folder);
  }
  void RequestOneStock(const std::string& code, std::uint8_t kind) override {
    state_.RequestOneStock({code, kind});
  }

  bool session_running = false;    // the supervisor's connection state would say so
  bool status_texts_held = false;  // the program's window would freeze them

 private:
  session::SharedState& state_;
};

}  // namespace tovik::testing
