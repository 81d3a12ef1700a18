// Info-mine notes and news texts through a real session: the test quote
// server pushes ".tovikx" notes and news blocks, the session worker stages
// and hands them over, and InfoFiles files them. The files written are
// compared byte for byte with layouts built here from the layout tables.
// The UI thread is the test thread on the manual loop; the worker sleeps
// on a virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "infofiles/info_files.h"
#include "infofiles/info_test_bytes.h"
#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "session/session_window.h"
#include "session/session_worker.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"
#include "wire/encodings.h"
#include "worker_session.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace infofiles::testbytes;
using quotesim::QuoteServer;
using quotesim::ServerOptions;
namespace fs = std::filesystem;

// The program's wiring of the worker's three calls to the info-mine files.
class InfoHooks : public session::SessionHooks {
 public:
  explicit InfoHooks(infofiles::InfoFiles& files) : files_(files) {}
  void PlanInfoNote(const fs::path& note) override {
    staged.push_back(note);  // worker thread only
    files_.PlanInfoFiles(std::span(&note, 1));
  }
  void WritePlannedInfoNotes() override { files_.WritePlannedInfoFiles(); }
  void News2todayNews(wire::Bytes block) override { files_.News2todayNews(block); }
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }

  std::string host;
  std::uint16_t port = 0;
  std::vector<fs::path> staged;  // read after the worker has been joined

 private:
  infofiles::InfoFiles& files_;
};

// The controls the worker reads in these tests.
session::ControlSnapshot Controls() {
  session::ControlSnapshot c;
  c.user_no = "8001234";
  c.password = "pw";
  c.server_text = "测试主站";
  c.add_zentaq_info = true;  // CheckBox_AddZentaqInfo
  return c;
}

// 2009-05-13 10:30:00 local (Beijing) time, 02:30:00 UTC.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);
constexpr std::int32_t kUnixNow = 1242172800 + 2 * 3600 + 30 * 60;

class InfoFilesSessionTest : public ::testing::Test {
 protected:
  InfoFilesSessionTest() {
    settings_.WriteSettingString(settings::kSSInfoPath, info_root_.string());
    for (const char* market : {"shase", "sznse"}) {
      for (const char* info : {"Info1", "Info2"})
        fs::create_directories(ym_ / "Data" / market / info);
    }
    infofiles::InfoFilesOptions options;
    options.home = home_.path();
    options.data_root = home_ / "data";
    options.now = [] { return kNow; };
    options.shutting_down = [this] { return state_.shutting_down.load(); };
    options.ym_package_folder = [this] { return state_.YmPackageFolder(); };
    files_ = std::make_unique<infofiles::InfoFiles>(settings_, std::move(options));
    files_->PrepareInfoFolders();
    hooks_ = std::make_unique<InfoHooks>(*files_);

    server_.Start();
    hooks_->host = server_.address();
    hooks_->port = server_.port();
    state_.SetCurrentPackageName("tovik");
  }
  ~InfoFilesSessionTest() override { server_.Stop(); }

  session::WorkerDeps Deps() {
    return session::WorkerDeps{
        loop_,
        window_,
        *hooks_,
        state_,
        settings_,
        connection_,
        buffers_,
        clock_,
        shell_,
        session::SessionFolders{
            home_.path(), home_ / "data", home_ / "windows", home_ / "windows/system", {}},
        [] { return kNow; },
        [] { return std::string("10.20.30.40"); },
        [] { return std::uint8_t{5}; }};
  }
  // Runs one session until the scripted replies have been answered.
  void RunSession(std::size_t requests) {
    session::SessionWorker worker(Deps());
    tovik::testing::RunWorkerSession(
        worker, loop_, connection_, [&] { return server_.Requests().size(); }, requests);
  }

  void PushNote(const Note& note, const std::string& name) {
    const ByteVec bytes = NoteBytes(note);
    server_.Enqueue(server_.PushedFileReply(1, 0, 2, "", name, bytes));
  }

  fs::path Stk(const std::string& name) const { return info_root_ / "stkinfo" / name; }
  fs::path Day(const std::string& name) const { return info_root_ / "News" / name; }

  tovik::testing::TempDir home_;
  fs::path info_root_ = home_ / "info";
  fs::path ym_ = home_ / "ym";
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  tovik::testing::TempDir state_dir_;
  settings::SettingsStore settings_{state_dir_.path()};
  testing::QuietSessionWindow window_{loop_, Controls()};
  std::unique_ptr<infofiles::InfoFiles> files_;
  std::unique_ptr<InfoHooks> hooks_;
  session::QuoteConnection connection_;
  session::ReceiveBuffers buffers_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  QuoteServer server_{ServerOptions{
      .address = "127.0.0.1", .port = 0, .stamp_ms = 0, .client_address = "10.20.30.40"}};
};

TEST_F(InfoFilesSessionTest, PushedNotesAndNewsAreFiledByteForByte) {
  state_.SetYmPackageFolder(ym_.string());  // a YM engine client has registered

  Note sh;  // SH600100, time 2 2009-05-13 09:15:00
  sh.title = "\xB9\xAB\xB8\xE6 title";
  sh.text = "\xD5\xFD\xCE\xC4 of the first note";
  Note sz = sh;
  sz.label = "SZ000001";
  sz.item = 8;
  Note sh_again = sh;  // same time 1 and item: a duplicate
  sh_again.text = "ignored";
  const std::string news_title = "\xB2\xC6\xBE\xAD news";  // ends in a single byte: loses it
  const std::string news_text = "news text";

  PushNote(sh, "600100.tovikx");
  server_.Enqueue(server_.NewsReply(news_title, news_text));
  PushNote(sz, "000001.tovikx");
  PushNote(sh_again, "600100b.tovikx");
  server_.Enqueue(server_.NewsReply(news_title, "same title again"));
  RunSession(7);  // login, five scripted replies, and one more request

  ASSERT_EQ(hooks_->staged.size(), 3u);
  for (const fs::path& staged : hooks_->staged) EXPECT_FALSE(fs::exists(staged)) << staged;

  // The stocks' info-mine files.
  EXPECT_EQ(ReadFileBytes(Stk("SH600100.dat")), BytesOf(sh.text));
  EXPECT_EQ(ReadFileBytes(Stk("SH600100.lst")), StockIndexOf(sh, 0));
  EXPECT_EQ(ReadFileBytes(Stk("SZ000001.dat")), BytesOf(sz.text));
  EXPECT_EQ(ReadFileBytes(Stk("SZ000001.lst")), StockIndexOf(sz, 0));

  // The day list: note, news, note, in arrival order.
  const auto len = static_cast<std::int32_t>(sh.text.size());
  const auto news_len = static_cast<std::int32_t>(news_text.size());
  const std::string title = news_title.substr(0, news_title.size() - 1);
  EXPECT_EQ(ReadFileBytes(Day("20090513.dat")),
            Concat({BytesOf(sh.text), BytesOf(news_text), BytesOf(sz.text)}));
  EXPECT_EQ(ReadFileBytes(Day("20090513.lst")),
            Concat({DayIndexOf(sh, 0), NewsIndexOf(title, kUnixNow, len, news_len),
                    DayIndexOf(sz, len + news_len)}));

  // The YM layout of both stocks.
  const fs::path sh_gen1 = ym_ / "Data/shase/Info1/600100.GEN";
  const fs::path sh_gen2 = ym_ / "Data/shase/Info2/600100.GEN";
  const Cps sh_cps{20090513, 91500, sh.title, sh_gen1.string(), 0, len, "0600100"};
  EXPECT_EQ(ReadFileBytes(ym_ / "Data/shase/Info1/600100.HID"),
            Concat({CpsHeader(1), CpsRecord(sh_cps)}));
  EXPECT_EQ(ReadFileBytes(sh_gen1), BytesOf(sh.text));
  Cps sh_cps2 = sh_cps;
  sh_cps2.path = sh_gen2.string();
  EXPECT_EQ(ReadFileBytes(ym_ / "Data/shase/Info2/600100.RID"),
            Concat({CpsHeader(1), CpsRecord(sh_cps2)}));
  const fs::path sz_gen1 = ym_ / "Data/sznse/Info1/000001.GEN";
  EXPECT_EQ(
      ReadFileBytes(ym_ / "Data/sznse/Info1/000001.HID"),
      Concat({CpsHeader(1), CpsRecord({20090513, 91500, sz.title, sz_gen1.string(), 0,
                                       static_cast<std::int32_t>(sz.text.size()), "1000001"})}));
  EXPECT_EQ(files_->TradingDay(), 39946);
}

// Notes of replies that follow at once wait for their writes; the program's
// exit, which stops the duplicate checks, still files every one of them.
TEST_F(InfoFilesSessionTest, AnExitDuringARunOfRepliesFilesTheNotesItHeld) {
  std::vector<Note> notes(3);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    notes[i].time1 += static_cast<std::int32_t>(i);
    notes[i].text = "note " + std::to_string(i);
    PushNote(notes[i], "600100.tovikx");
  }
  session::WorkerDeps deps = Deps();
  deps.next_reply_wait = 60s;  // every reply follows at once here
  session::SessionWorker worker(std::move(deps));
  std::atomic<bool> done{false};
  std::thread thread([&] {
    worker.Run();
    done = true;
  });
  EXPECT_TRUE(loop_.DrainUntil([&] { return server_.Requests().size() >= 6; }, 10s));
  EXPECT_FALSE(fs::exists(Stk("SH600100.lst")));  // the default feed answers at once
  state_.shutting_down = true;
  EXPECT_TRUE(loop_.DrainUntil([&] { return done.load(); }, 10s));
  thread.join();
  loop_.RunPending();

  ByteVec index;
  ByteVec texts;
  for (const Note& note : notes) {
    index = Concat({index, StockIndexOf(note, static_cast<std::int32_t>(texts.size()))});
    texts = Concat({texts, BytesOf(note.text)});
  }
  EXPECT_EQ(ReadFileBytes(Stk("SH600100.lst")), index);
  EXPECT_EQ(ReadFileBytes(Stk("SH600100.dat")), texts);
}

TEST_F(InfoFilesSessionTest, NotesAreNotStagedWhenTheCheckBoxIsOff) {
  window_.controls.add_zentaq_info = false;
  PushNote(Note{}, "600100.tovikx");
  RunSession(3);
  EXPECT_TRUE(hooks_->staged.empty());
  EXPECT_TRUE(fs::is_empty(info_root_ / "stkinfo"));
}

TEST_F(InfoFilesSessionTest, WithoutAYmClientNoPackageFileIsWritten) {
  PushNote(Note{}, "600100.tovikx");
  RunSession(3);
  EXPECT_EQ(ReadFileBytes(Stk("SH600100.lst")), StockIndexOf(Note{}, 0));
  for (const auto& entry : fs::recursive_directory_iterator(ym_)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

}  // namespace
}  // namespace tovik
