// The speed test, the financial downloads and the program update with the
// real HTTP client against the test server's web side over loopback. The
// waits between steps are timers on the manual loop; the transfers are real.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "downloads/curl_http.h"
#include "downloads/financial_download.h"
#include "downloads/server_speed.h"
#include "downloads/update_download.h"
#include "platform/code_signature.h"
#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "quote-sim/web_server.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using quotesim::WebFault;
using quotesim::WebOptions;
using quotesim::WebServer;

const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);

// A 127.a.b. prefix of this test's own.
std::string OwnPrefix() {
  static int counter = 0;
  return "127." + std::to_string(30 + getpid() % 200) + "." + std::to_string(1 + counter++ % 250) +
         ".";
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DownloadsEndToEndTest : public ::testing::Test {
 protected:
  // Runs transfers in real time and the waits between them in virtual time
  // until done() holds.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (http_.Busy()) {
        loop_.DrainUntil([&] { return done() || !http_.Busy(); }, 200ms);
      } else if (const auto due = loop_.NextTimerDue()) {
        loop_.AdvanceTo(*due);
      } else {
        loop_.DrainUntil(done, 20ms);
      }
    }
    return done();
  }

  std::unique_ptr<WebServer> Web(const std::string& address, std::uint16_t port,
                                 std::uint64_t rate = 0, std::uint64_t size = 1 << 20) {
    WebOptions options;
    options.address = address;
    options.port = port;
    options.speed_rate = rate;
    options.speed_file_size = size;
    auto web = std::make_unique<WebServer>(options);
    web->Start();
    return web;
  }

  testing::TempDir home_;
  testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  std::atomic<bool> closing_{false};  // the program's
  downloads::DownloadStop stop_;
  settings::SettingsStore settings_{state_dir_.path()};
  downloads::HttpLimits limits_ = [] {
    downloads::HttpLimits limits;
    limits.connect_timeout = 2s;
    limits.low_speed_time = 2s;
    limits.max_memory_body = 4 << 20;
    limits.max_file_body = 4 << 20;
    return limits;
  }();
  downloads::CurlHttp http_{loop_, limits_};
  downloads::DownloadPanel panel_{{}};
  std::vector<std::string> status_;
  std::string prefix_ = OwnPrefix();
};

// Three servers that serve the test file at different paces: the fastest
// is marked.
TEST_F(DownloadsEndToEndTest, SpeedTestMarksTheFastestServer) {
  auto first = Web(prefix_ + "1", 0, 300'000, 150'000);
  const std::uint16_t port = first->port();
  auto second = Web(prefix_ + "2", port, 1'200'000, 150'000);
  auto third = Web(prefix_ + "3", port, 600'000, 150'000);
  auto home_page = Web(prefix_ + "4", port);
  home_page->SetFile("/", Bytes("home"));

  std::string list;
  downloads::SpeedTest speed_test(downloads::SpeedTestDeps{
      loop_, closing_, http_, [] { return true; }, [](bool) {},
      [] {
        return std::vector<std::string>{"主站1", "主站2", "主站3"};
      },
      [&list](const downloads::SpeedTestView& view) { list = view.results; },
      [this](std::string_view text, int) { status_.emplace_back(text); },
      [this](int line) { return prefix_ + std::to_string(line + 1); }, home_page->Url("/"), port,
      [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
      }});
  ASSERT_TRUE(speed_test.Start());
  ASSERT_TRUE(RunUntil([&] { return !speed_test.Running(); }));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  EXPECT_NE(list.find("主站2："), std::string::npos);
  const std::size_t fastest = list.find(" (最快)");
  ASSERT_NE(fastest, std::string::npos) << list;
  EXPECT_EQ(list.rfind("主站", fastest), list.find("主站2")) << list;
  EXPECT_EQ(home_page->Requests().size(), 1u);
}

class FinancialEndToEndTest : public DownloadsEndToEndTest {
 protected:
  std::unique_ptr<platform::Timer> timer_ =
      loop_.CreateTimer(5000, false, [this] { download_->Timer_XZFinTimer(); });
  std::unique_ptr<WebServer> web_ = Web(prefix_ + "1", 0);
  std::unique_ptr<downloads::FinancialDownload> download_ =
      std::make_unique<downloads::FinancialDownload>(downloads::FinancialDownloadDeps{
          loop_, stop_, settings_, http_, panel_, *timer_,
          [this](std::string_view text, int) { status_.emplace_back(text); }, home_.path(),
          home_.path(), state_dir_.path(),
          "http://" + web_->address() + ":" + std::to_string(web_->port()), [] { return kNow; }});
};

TEST_F(FinancialEndToEndTest, TheFileIsFetchedAndCopiedIntoThePackage) {
  web_->SetFile("/zentaqdata/QUORVEX.FIN", Bytes("FIN-DATA"));
  settings_.WriteSettingString(settings::kZentaqInstPath, (home_ / "zentaq").string());
  std::filesystem::create_directories(home_ / "zentaq/UPDATE");
  timer_->SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return !status_.empty(); }));
  EXPECT_EQ(Read(home_ / "财务数据.fin"), "FIN-DATA");
  EXPECT_EQ(Read(home_ / "zentaq/UPDATE/财务数据.fin"), "FIN-DATA");
  EXPECT_EQ(status_.back(), "10:30:00 财务数据已下载！");
  const auto requests = web_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(requests[0].Header("Accept"), "text/html, */*");
}

// Whatever way the server fails, nothing is left where the package looks,
// the old file stays, and the download is tried again.
TEST_F(FinancialEndToEndTest, AServerThatFailsLeavesNothingPartial) {
  const WebFault faults[] = {WebFault::kNotFound,  WebFault::kCutMidBody, WebFault::kEndless,
                             WebFault::kShortBody, WebFault::kNoReply,    WebFault::kStallMidBody};
  std::ofstream(home_ / "财务数据.fin") << "OLD";
  web_->SetFile("/zentaqdata/QUORVEX.FIN", std::vector<std::uint8_t>(100'000, 'x'));
  for (const WebFault fault : faults) {
    download_ = nullptr;
    download_ = std::make_unique<downloads::FinancialDownload>(downloads::FinancialDownloadDeps{
        loop_, stop_, settings_, http_, panel_, *timer_,
        [this](std::string_view text, int) { status_.emplace_back(text); }, home_.path(),
        home_.path(), state_dir_.path(),
        "http://" + web_->address() + ":" + std::to_string(web_->port()), [] { return kNow; }});
    web_->SetFault("/zentaqdata/QUORVEX.FIN", fault);
    const std::size_t before = web_->Requests().size();
    timer_->SetEnabled(true);
    ASSERT_TRUE(RunUntil([&] { return web_->Requests().size() > before && !http_.Busy(); }))
        << static_cast<int>(fault);
    EXPECT_EQ(Read(home_ / "财务数据.fin"), "OLD") << static_cast<int>(fault);
    EXPECT_TRUE(timer_->Enabled()) << static_cast<int>(fault);  // tried again in 5 s
    EXPECT_EQ(downloads::StartStopText(panel_.view()), "开始下载");
    timer_->SetEnabled(false);
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      EXPECT_FALSE(entry.path().filename().string().find("财务数据.fin") != std::string::npos &&
                   entry.path().filename() != "财务数据.fin")
          << entry.path();
    }
  }
  EXPECT_TRUE(status_.empty());
}

TEST_F(DownloadsEndToEndTest, OnlyTheSignedInstallerRuns) {
  auto web = Web(prefix_ + "1", 0);
  const platform::SigningKeys keys = platform::MakeSigningKeys();
  const std::vector<std::uint8_t> content = Bytes("#!/bin/sh\nexit 0\n");
  std::vector<std::uint8_t> installer = quotesim::QuoteServer::SignedUpdate(
      content, keys.secret_key, platform::RunningProgramVersion() + 1);
  std::vector<std::uint8_t> tampered = installer;
  tampered[3] ^= 1;
  platform::ScriptedDialogs dialogs;
  platform::RecordingShellAction shell;
  downloads::UpdateDownload update(downloads::UpdateDownloadDeps{
      loop_, stop_, dialogs, shell, http_, panel_,
      [] {
        return downloads::UpdateChoice{true, false, "MarlCltSetup.exe"};
      },
      web->Url(""), "http://127.0.0.2:1", home_.path(), state_dir_.path(), keys.public_key_hex,
      [] {}});
  for (const auto& [bytes, runs] : {std::pair{tampered, false}, std::pair{installer, true}}) {
    web->SetFile("/data/MarlCltSetup.exe", bytes);
    const std::size_t shown = dialogs.shown().size();
    update.Label5Click();
    // The check of the installer, off the UI thread, ends in its outcome.
    ASSERT_TRUE(RunUntil(
        [&] { return dialogs.shown().size() > shown && !http_.Busy() && !update.Checking(); }));
    EXPECT_EQ(shell.Opened().size(), runs ? 1u : 0u);
  }
  EXPECT_EQ(Read(update.SavedInstaller()), std::string(installer.begin(), installer.end()));
}

}  // namespace
}  // namespace tovik
