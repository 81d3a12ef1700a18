// The tovik-tap command, run for real against a fake main window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_main_window.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "test_frames.h"

extern char** environ;

namespace tovik::sdk {
namespace {

using fakes::ClientMessage;
using fakes::CopyData;
using fakes::FakeMainWindow;

std::vector<std::string> TapCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command = {TOVIK_TAP_PATH};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// One run of tovik-tap with its output in files of `dir`, ended and reaped
// when the object goes.
class TapProcess : public tovik::testing::ChildProcess {
 public:
  TapProcess(const std::vector<std::string>& args, const std::filesystem::path& dir)
      : ChildProcess(TapCommand(args), {dir / "out", dir / "err"}) {}
};

class TovikTapTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--state", home_.path().string(), "--runtime", Runtime()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Runtime() const { return (runtime_.path() / "bus").string(); }

  tovik::testing::TempDir home_;
  tovik::testing::TempDir runtime_;
  tovik::testing::TempDir output_;
};

TEST_F(TovikTapTest, BadCommandLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> kCases = {{"--bogus"},       {"--count", "x"},
                                                        {"--kind"},        {"--seconds", "-1"},
                                                        {"--count", "3s"}, {"--count", "0"}};
  for (const auto& args : kCases) {
    TapProcess tap(Args(args), output_.path());
    EXPECT_EQ(tap.Wait(), 2) << args[0];
    EXPECT_NE(tap.Err(), "") << args[0];
    EXPECT_EQ(tap.Out(), "") << args[0];
  }
}

TEST_F(TovikTapTest, UnknownOptionPrintsTheUsage) {
  TapProcess tap(Args({"--bogus"}), output_.path());
  EXPECT_EQ(tap.Wait(), 2);
  EXPECT_NE(tap.Err().find("tovik-tap: unknown option --bogus\nusage: tovik-tap"),
            std::string::npos)
      << tap.Err();
}

// Both answer before anything else is done: no program needs to run.
TEST_F(TovikTapTest, HelpAndVersionAnswerAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
  };
  const Case kCases[] = {{{"--help"}, "usage: tovik-tap "},
                         {{"--records", "-h"}, "usage: tovik-tap "},
                         {{"--version"}, "tovik-tap " TOVIK_VERSION "\n"},
                         {{"--json", "--version", "--bogus"}, "tovik-tap " TOVIK_VERSION "\n"}};
  for (const Case& c : kCases) {
    TapProcess tap(Args(c.args), output_.path());
    EXPECT_EQ(tap.Wait(), 0) << c.args[0];
    EXPECT_TRUE(tap.Out().starts_with(c.out_start)) << tap.Out();
    EXPECT_EQ(tap.Err(), "") << c.args[0];
  }
}

TEST_F(TovikTapTest, WithoutAProgramItGivesUpAtTheDeadline) {
  TapProcess tap(Args({"--seconds", "0"}), output_.path());
  EXPECT_EQ(tap.Wait(), 1);
  EXPECT_EQ(tap.Err(), "received total frames=0\n");
}

TEST_F(TovikTapTest, PrintsJsonRecordsAndLeavesAfterCount) {
  FakeMainWindow main(home_.path(), Runtime());
  main.SetRelaySession(0xC0DE0001);
  TapProcess tap(Args({"--json", "--records", "--count", "3", "--seconds", "20"}), output_.path());
  const auto keep_alives = main.WaitFor(ClientMessage(8000));
  ASSERT_EQ(keep_alives.size(), 1u) << tap.Err();
  const std::uint32_t client = keep_alives[0].lparam;
  const auto registration = main.WaitFor(CopyData(9000)).at(0).Slot();
  EXPECT_EQ(registration.ClientWnd(), client);
  EXPECT_EQ(registration.HostExeName(), "tovik-tap.exe");
  EXPECT_EQ(registration.InterfaceVersion(), 278);

  const auto report = test_frames::ReportFrame(41, test_frames::kTwoQuotes);
  const auto bars = test_frames::FiveMinuteFrame(42, 1, 1);
  // Relay numbers 5 and 6 of the program's run: every object names its
  // block by them, besides the server's reply number ("seq").
  EXPECT_EQ(main.SendToClient(client, 3000, 0x3F001234, report, 5), 0);
  EXPECT_EQ(main.SendToClient(client, 3000, 0x20061015, bars, 6), 0);
  // The same bytes under a code the tap does not know: not read as bars.
  EXPECT_EQ(main.SendToClient(client, 3000, 0x20061016, bars, 7), 0);

  EXPECT_EQ(tap.Wait(), 0) << tap.Err();
  EXPECT_EQ(tap.Out(), R"({"seq":41,"relay":5,"session":"c0de0001","code":"0x3F001234",)"
                       R"("kind":"report","records":2,"bytes":228})"
                       "\n"
                       R"({"seq":41,"relay":5,"session":"c0de0001","kind":"quote",)"
                       R"("stock":"SH600000","name":"浦发银行",)"
                       R"("latest":12.34,"prev_close":12.00,"bid1":12.33,"ask1":12.35})"
                       "\n"
                       R"({"seq":41,"relay":5,"session":"c0de0001","kind":"quote",)"
                       R"("stock":"SZ000001","name":"平安",)"
                       R"("latest":0.00,"prev_close":10.50,"bid1":10.50,"ask1":0.00})"
                       "\n"
                       R"({"seq":42,"relay":6,"session":"c0de0001","code":"0x20061015",)"
                       R"("kind":"fivemin","records":1,"bytes":52})"
                       "\n"
                       R"({"seq":42,"relay":6,"session":"c0de0001","kind":"fivemin_bar",)"
                       R"("header":"08090A0B0C0D0E0F10111213",)"
                       R"("record":"1415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F)"
                       R"(30313233"})"
                       "\n"
                       R"({"seq":42,"relay":7,"session":"c0de0001","code":"0x20061016",)"
                       R"("kind":"unknown","bytes":52})"
                       "\n");
  const std::string err = tap.Err();
  EXPECT_NE(err.find("received code=0x3F001234 REPORT frames=1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("received code=0x20061015 FIVEMIN frames=1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("received code=0x20061016 UNKNOWN frames=1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("received total frames=3\n"), std::string::npos) << err;
  const auto leaves = main.WaitFor(ClientMessage(886));
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].lparam, client);
}

// Missed blocks and a program that started again print their lines among
// the frames, as text and as JSON.
TEST_F(TovikTapTest, PrintsGapsAndRestarts) {
  struct Case {
    std::string format;
    std::string gap;
    std::string restart;
  };
  const Case kCases[] = {
      {"", "gap first=3 count=4\n", "restart session=000000b2 old=000000a1\n"},
      {"--json",
       R"({"gap":{"first":3,"count":4}})"
       "\n",
       R"({"restart":{"session":"000000b2","old":"000000a1"}})"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    tovik::testing::TempDir home, runtime, output;
    const std::string bus = (runtime.path() / "bus").string();
    FakeMainWindow main(home.path(), bus);
    main.SetRelaySession(0xA1);
    std::vector<std::string> args = {"--state", home.path().string(), "--runtime", bus, "--count",
                                     "5",       "--seconds",          "20"};
    if (!c.format.empty()) args.push_back(c.format);
    TapProcess tap(args, output.path());
    const auto keep_alives = main.WaitFor(ClientMessage(8000));
    ASSERT_EQ(keep_alives.size(), 1u) << tap.Err();
    const std::uint32_t client = keep_alives[0].lparam;
    const auto report = test_frames::ReportFrame(41, test_frames::kTwoQuotes);
    for (const std::uint32_t n : {1u, 2u, 7u}) {
      EXPECT_EQ(main.SendToClient(client, 3000, 0x3F001234, report, n), 0);
    }
    EXPECT_EQ(main.SendToClient(client, 1000, 0, {}, 0xB2), 0);
    EXPECT_EQ(main.SendToClient(client, 3000, 0x3F001234, report, 1), 0);
    EXPECT_EQ(main.SendToClient(client, 3000, 0x3F001234, report, 2), 0);
    EXPECT_EQ(tap.Wait(), 0) << tap.Err();
    const std::string out = tap.Out();
    const std::size_t line_end = out.find('\n') + 1;
    // The frame lines differ only in the JSON's relay place.
    const auto frame = [&](std::uint32_t relay, const char* session) {
      std::string line = out.substr(0, line_end);
      const std::string first = R"("relay":1,"session":"000000a1")";
      if (const std::size_t at = line.find(first); at != std::string::npos) {
        line.replace(at, first.size(),
                     R"("relay":)" + std::to_string(relay) + R"(,"session":")" + session + "\"");
      }
      return line;
    };
    EXPECT_EQ(out, frame(1, "000000a1") + frame(2, "000000a1") + c.gap + frame(7, "000000a1") +
                       c.restart + frame(1, "000000b2") + frame(2, "000000b2"));
    if (!c.format.empty()) {
      EXPECT_NE(out.find(R"("relay":7,"session":"000000a1")"), std::string::npos);
    }
  }
}

TEST_F(TovikTapTest, StopsCleanlyOnASignal) {
  FakeMainWindow main(home_.path(), Runtime());
  TapProcess tap(Args({"--kind", "7", "--exe", "ym.exe", "--folder", "D:\\YM"}), output_.path());
  const auto keep_alives = main.WaitFor(ClientMessage(8000));
  ASSERT_EQ(keep_alives.size(), 1u) << tap.Err();
  const std::uint32_t client = keep_alives[0].lparam;
  const auto registration = main.WaitFor(CopyData(9000)).at(0).Slot();
  EXPECT_EQ(registration.PackageKind(), 7);
  EXPECT_EQ(registration.HostExeName(), "ym.exe");
  EXPECT_EQ(registration.PackageFolder(), "D:\\YM");
  const auto ticks = test_frames::TickFrame(7, 12.0f, {{93001, 12.5f, 3, -32768}});
  EXPECT_EQ(main.SendToClient(client, 3000, 0x3F001301, ticks), 0);

  tap.Signal(SIGTERM);
  EXPECT_EQ(tap.Wait(), 0) << tap.Err();
  EXPECT_EQ(tap.Out(), "seq=7 code=0x3F001301 TICK stock=SZ000001 records=1 bytes=114\n");
  EXPECT_NE(tap.Err().find("received total frames=1\n"), std::string::npos) << tap.Err();
  EXPECT_EQ(main.WaitFor(ClientMessage(886)).size(), 1u);
}

// A program update asks the hosts to close: the tap stands for its host and
// leaves.
TEST_F(TovikTapTest, LeavesWhenItsHostIsAskedToClose) {
  FakeMainWindow main(home_.path(), Runtime());
  TapProcess tap(Args({}), output_.path());
  const auto registration = main.WaitFor(CopyData(9000));
  ASSERT_EQ(registration.size(), 1u) << tap.Err();
  platform::WindowMessage close;
  close.message = platform::WM_CLOSE;
  ASSERT_TRUE(main.bus().PostMessage(registration[0].Slot().HostWnd(), close, main.window()));
  EXPECT_EQ(tap.Wait(), 0) << tap.Err();
  EXPECT_NE(tap.Err().find("asked this host to close"), std::string::npos) << tap.Err();
  EXPECT_EQ(main.WaitFor(ClientMessage(886)).size(), 1u);
}

}  // namespace
}  // namespace tovik::sdk
