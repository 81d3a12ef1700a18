// Every way the program stores files, on a disk that fails: each write,
// sync and rename that storing reaches fails in turn, and the disk fills
// up at each of its writes. Afterwards what was stored before is there byte
// for byte, no temporary file is left, the failure shows (in the log, and as
// the operation shows one), and the next attempt on a healthy disk stores
// the right bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infofiles/info_files.h"
#include "infofiles/info_test_bytes.h"
#include "install/package_upkeep.h"
#include "platform/failing_disk.h"
#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "servers/server_table.h"
#include "session/session_worker.h"
#include "settings/settings_catalogue.h"
#include "shell/main_window_model.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "wire/encodings.h"
#include "worker_session.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace infofiles::testbytes;
using platform::FailingDisk;
using Fault = FailingDisk::Fault;
namespace fs = std::filesystem;

// 2009-05-13 10:30:00 local (Beijing) time.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);

using testing::FilesBelow;
using testing::HiddenFilesBelow;

// Files that only grow (the info-mine texts and indexes) still begin with
// every byte they held.
void ExpectOnlyGrown(const std::map<fs::path, ByteVec>& before) {
  for (const auto& [path, bytes] : before) {
    const ByteVec now = ReadFileBytes(path);
    ASSERT_GE(now.size(), bytes.size()) << path;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), now.begin())) << path;
  }
}

// ---- Reading the indexes back, from the layout tables ----------------------------------------

std::vector<IndexRecord> ReadIndex(const fs::path& index, bool ym) {
  return ReadIndexRecords(ReadFileBytes(index), ym);
}

int CountOf(const std::vector<IndexRecord>& records, const std::string& title) {
  return static_cast<int>(std::count_if(records.begin(), records.end(),
                                        [&](const IndexRecord& r) { return r.title == title; }));
}

// Every record an index holds points at its own text: an index never tells
// a package about bytes that are not there.
void ExpectPointsAtItsTexts(const fs::path& index, bool ym, const fs::path& texts,
                            const std::map<std::string, std::string>& text_of) {
  if (!fs::exists(index)) return;
  const ByteVec stored = ReadFileBytes(texts);
  for (const IndexRecord& record : ReadIndex(index, ym)) {
    SCOPED_TRACE(index.string() + ": " + record.title);
    ASSERT_TRUE(text_of.contains(record.title));
    const auto end =
        static_cast<std::size_t>(record.offset) + static_cast<std::size_t>(record.length);
    ASSERT_LE(end, stored.size());
    EXPECT_EQ(std::string(stored.begin() + record.offset,
                          stored.begin() + static_cast<std::ptrdiff_t>(end)),
              text_of.at(record.title));
  }
}

// A YM index's header counts its whole records.
void ExpectHeaderCountsTheRecords(const fs::path& index) {
  const ByteVec bytes = ReadFileBytes(index);
  ASSERT_GE(bytes.size(), 16u) << index;
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.begin() + 16),
            CpsHeader(static_cast<std::uint16_t>(ReadIndex(index, true).size())))
      << index;
}

// ---- The ways of storing ---------------------------------------------------------------------

class Storing {
 public:
  virtual ~Storing() = default;
  // What is there before the attempt, stored on the real disk.
  virtual void StoreBefore() = 0;
  // The attempt; `disk` lives on, healed, for the next attempt.
  virtual void Attempt(platform::Disk& disk) = 0;
  // After the failed attempt: what was stored before is intact, and the
  // failure shows as the operation shows one.
  virtual void ExpectOldFilesKept() = 0;
  // What the log line of a failed attempt says.
  virtual std::string FailureLogged() const = 0;
  virtual void NextAttempt(platform::Disk& disk) = 0;
  virtual void ExpectNewFilesStored() = 0;
  const fs::path& Home() const { return home_.path(); }

 protected:
  tovik::testing::TempDir home_;
};

// The info-mine files of one stock, its day list and the YM package's
// layout, with the info folder and the YM folder under the home.
class InfoStoring : public Storing {
 protected:
  InfoStoring() {
    settings_.WriteSettingString(settings::kSSInfoPath, info_root_.string());
    for (const char* info : {"Info1", "Info2"}) fs::create_directories(ym_ / "Data/shase" / info);
  }

  void WithInfoFiles(platform::Disk& disk, const std::function<void(infofiles::InfoFiles&)>& use) {
    infofiles::InfoFilesOptions options;
    options.home = Home();
    options.data_root = Home() / "data";
    options.now = [] { return kNow; };
    options.ym_package_folder = [this] { return ym_running_ ? ym_.string() : std::string(); };
    options.state_folder = state_dir_.path();
    options.disk = &disk;
    infofiles::InfoFiles files(settings_, std::move(options));
    files.PrepareInfoFolders();
    use(files);
  }

  void ExpectIndexesRight() const {
    ExpectPointsAtItsTexts(Stk("lst"), false, Stk("dat"), text_of_);
    ExpectPointsAtItsTexts(Day("lst"), false, Day("dat"), text_of_);
    ExpectPointsAtItsTexts(Ym("Info1/600100.HID"), true, Ym("Info1/600100.GEN"), text_of_);
    ExpectPointsAtItsTexts(Ym("Info2/600100.RID"), true, Ym("Info2/600100.GEN"), text_of_);
  }

  fs::path Stk(const std::string& extension) const {
    return info_root_ / "stkinfo" / ("SH600100." + extension);
  }
  fs::path Day(const std::string& extension) const {
    return info_root_ / "News" / ("20090513." + extension);
  }
  fs::path Ym(const std::string& name) const { return ym_ / "Data/shase" / name; }

  tovik::testing::TempDir state_dir_;
  settings::SettingsStore settings_{state_dir_.path()};
  fs::path info_root_ = Home() / "info";
  fs::path ym_ = Home() / "ym";
  bool ym_running_ = false;
  std::map<std::string, std::string> text_of_;  // title -> text, of all filed
  std::map<fs::path, ByteVec> before_;
};

// Filing a note while the YM package runs, the first for its stock there:
// the stock's files and the day list grow, and the YM package's full
// history of the stock is rebuilt from the stock's files (written beside and
// renamed over).
class FilingANote final : public InfoStoring {
 public:
  void StoreBefore() override {
    File(platform::RealDisk(), NoteNumbered(1));
    File(platform::RealDisk(), NoteNumbered(2));
    before_ = FilesBelow(info_root_);
  }
  void Attempt(platform::Disk& disk) override {
    ym_running_ = true;
    File(disk, NoteNumbered(3));
  }
  void ExpectOldFilesKept() override {
    ExpectOnlyGrown(before_);
    ExpectIndexesRight();
  }
  std::string FailureLogged() const override { return "600100.tovikx abandoned"; }
  void NextAttempt(platform::Disk& disk) override { File(disk, NoteNumbered(4)); }
  void ExpectNewFilesStored() override {
    ExpectOnlyGrown(before_);
    ExpectIndexesRight();
    const std::string title = NoteNumbered(4).title;
    EXPECT_EQ(CountOf(ReadIndex(Stk("lst"), false), title), 1);
    EXPECT_EQ(CountOf(ReadIndex(Day("lst"), false), title), 1);
    EXPECT_EQ(CountOf(ReadIndex(Ym("Info2/600100.RID"), true), title), 1);
    // The full history holds every note of the stock's files, the new one too.
    const auto history = ReadIndex(Ym("Info1/600100.HID"), true);
    for (const int number : {1, 2, 4}) EXPECT_EQ(CountOf(history, NoteNumbered(number).title), 1);
    ExpectHeaderCountsTheRecords(Ym("Info1/600100.HID"));
    ExpectHeaderCountsTheRecords(Ym("Info2/600100.RID"));
  }

 private:
  static Note NoteNumbered(int number) {
    Note note;
    note.item = number;
    note.time1 += number;
    note.title = "note " + std::to_string(number);
    note.text = "the text of note " + std::to_string(number) + std::string(40, 'x');
    return note;
  }
  void File(platform::Disk& disk, const Note& note) {
    text_of_[note.title] = note.text;
    const fs::path staged = Home() / "data/temp/600100.tovikx";
    WriteFileBytes(staged, NoteBytes(note));
    WithInfoFiles(disk, [&](infofiles::InfoFiles& files) { files.DoInfoFile(staged); });
    EXPECT_FALSE(fs::exists(staged));
  }
};

// Filing news texts into the day list.
class FilingNews final : public InfoStoring {
 public:
  void StoreBefore() override {
    File(platform::RealDisk(), 1);
    File(platform::RealDisk(), 2);
    before_ = FilesBelow(info_root_);
  }
  void Attempt(platform::Disk& disk) override { File(disk, 3); }
  void ExpectOldFilesKept() override {
    ExpectOnlyGrown(before_);
    ExpectIndexesRight();
  }
  std::string FailureLogged() const override { return "news for day list 20090513 abandoned"; }
  void NextAttempt(platform::Disk& disk) override { File(disk, 4); }
  void ExpectNewFilesStored() override {
    ExpectOnlyGrown(before_);
    ExpectIndexesRight();
    EXPECT_EQ(CountOf(ReadIndex(Day("lst"), false), TitleOf(4)), 1);
  }

 private:
  // The file name loses ".txt" and its last (single-byte) character.
  static std::string TitleOf(int number) { return "news " + std::to_string(number); }
  void File(platform::Disk& disk, int number) {
    const std::string text = "the text of news " + std::to_string(number) + std::string(40, 'y');
    text_of_[TitleOf(number)] = text;
    const ByteVec block = NewsBlock(TitleOf(number) + "x.txt", text);
    WithInfoFiles(disk, [&](infofiles::InfoFiles& files) { files.News2todayNews(block); });
  }
};

class WorkerHooks final : public session::SessionHooks {
 public:
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }
  std::string host;
  std::uint16_t port = 0;
};

// A quote server pushing a new server file over the old one (a file of the
// Windows folder): the session worker writes it beside and renames it over.
class StoringAPushedFile final : public Storing {
 public:
  StoringAPushedFile() {
    server_.Start();
    hooks_.host = server_.address();
    hooks_.port = server_.port();
    window_.ComboBox_IP = {{"测试主站"}, 0};
    window_.LabeledEdit_ID.text = "8001234";
    window_.LabeledEdit_Pswd.text = "pw";
    state_.SetCurrentPackageName("tovik");
  }
  ~StoringAPushedFile() override { server_.Stop(); }

  void StoreBefore() override { WriteFileBytes(ServerFile(), old_file_); }
  void Attempt(platform::Disk& disk) override { PushInASession(disk); }
  void ExpectOldFilesKept() override {
    EXPECT_EQ(ReadFileBytes(ServerFile()), old_file_);
    EXPECT_EQ(FirstServerInFile(), old_server_.address);
  }
  std::string FailureLogged() const override { return "pushed file not stored"; }
  void NextAttempt(platform::Disk& disk) override { PushInASession(disk); }
  void ExpectNewFilesStored() override {
    EXPECT_EQ(ReadFileBytes(ServerFile()), new_file_);
    EXPECT_EQ(FirstServerInFile(), new_server_.address);
  }

 private:
  static servers::ServerEntry Server(const char* name, const char* address) {
    servers::ServerEntry entry;
    entry.name = name;
    entry.address = wire::IpTextToInt(address);
    entry.carrier = servers::kCarrierTelecom;
    return entry;
  }
  fs::path ServerFile() const { return servers::ServerFilePath(Home() / "windows"); }
  std::uint32_t FirstServerInFile() const {
    servers::ServerTable table;
    EXPECT_EQ(servers::OpenSvrHostFile(ServerFile(), servers::kFilterAll, table),
              servers::ServerFileResult::kLoaded);
    return table.Count() > 0 ? table.Entry(0).address : 0;
  }

  // One session: login, the push, one more request.
  void PushInASession(platform::Disk& disk) {
    server_.Enqueue(server_.PushedFileReply(1, 0,
                                            static_cast<std::uint8_t>(wire::PushFolder::kWindows),
                                            "", servers::kServerFileName, new_file_));
    const std::size_t requests = server_.Requests().size() + 3;
    session::SessionWorker worker(session::WorkerDeps{
        loop_, window_, hooks_, state_, settings_, connection_, buffers_, clock_, shell_,
        session::SessionFolders{
            Home(), Home() / "data", Home() / "windows", Home() / "windows/system", {}},
        [] { return kNow; }, [] { return std::string("10.20.30.40"); },
        [] { return std::uint8_t{5}; }, disk});
    tovik::testing::RunWorkerSession(
        worker, loop_, connection_, [&] { return server_.Requests().size(); }, requests);
  }

  servers::ServerEntry old_server_ = Server("old", "127.0.0.7");
  servers::ServerEntry new_server_ = Server("new", "127.0.0.8");
  ByteVec old_file_ = servers::BuildServerFile(std::span(&old_server_, 1));
  ByteVec new_file_ = servers::BuildServerFile(std::span(&new_server_, 1));

  tovik::testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{state_dir_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  shell::MainWindowModel window_{loop_,  state_, dialogs_,           settings_,
                                 clock_, shell_, [] { return kNow; }};
  WorkerHooks hooks_;
  session::QuoteConnection connection_;
  session::ReceiveBuffers buffers_;
  quotesim::QuoteServer server_{quotesim::ServerOptions{
      .address = "127.0.0.1", .port = 0, .stamp_ms = 0, .client_address = "10.20.30.40"}};
};

// The YM package's ex-rights and fundamentals files rebuilt from the files
// the server sent, once its engine client has left: one pass installs both,
// the received files go only when both are in place, and a failed pass is
// tried again two seconds later.
class RebuildingTheYmFiles final : public Storing {
 public:
  RebuildingTheYmFiles() {
    fs::create_directories(Home() / "data/Data");
    fs::create_directories(Home() / "ym/Data");
    state_.SetYmPackageFolder((Home() / "ym").string());
  }

  void StoreBefore() override {
    WriteFileBytes(Installed("FHSP.dat"), BytesOf("old ex-rights"));
    WriteFileBytes(Installed("JBM.dat"), BytesOf("old fundamentals"));
    Receive("YFP.dat", kNewExRights);
    Receive("YFM.dat", kNewFundamentals);
    before_ = FilesBelow(Home());
  }
  void Attempt(platform::Disk& disk) override {
    upkeep_ = std::make_unique<install::PackageUpkeep>(install::PackageUpkeepDeps{
        loop_, [this] { return state_.YmPackageFolder(); }, settings_, Home(), state_dir_.path(),
        Home() / "data", [this] { return Home() / "stkinfo"; }, disk});
    upkeep_->StartYmUpkeep();
    loop_.AdvanceBy(10 + 2000);  // the job's timer, then the first pass
  }
  void ExpectOldFilesKept() override {
    // The received files stay for the next pass; each installed file is
    // the old one or the whole new one.
    for (const char* name : {"YFP.dat", "YFM.dat"}) {
      EXPECT_EQ(ReadFileBytes(Received(name)), before_.at(Received(name))) << name;
    }
    EXPECT_TRUE(IsOldOrNew(Installed("FHSP.dat"), kNewExRights));
    EXPECT_TRUE(IsOldOrNew(Installed("JBM.dat"), kNewFundamentals));
    EXPECT_TRUE(upkeep_->YmUpkeepBusy());  // another pass is due
  }
  std::string FailureLogged() const override { return "upkeep: installing"; }
  void NextAttempt(platform::Disk&) override { loop_.AdvanceBy(2000); }
  void ExpectNewFilesStored() override {
    EXPECT_EQ(ReadFileBytes(Installed("FHSP.dat")), BytesOf(kNewExRights));
    EXPECT_EQ(ReadFileBytes(Installed("JBM.dat")), BytesOf(kNewFundamentals));
    EXPECT_FALSE(fs::exists(Received("YFP.dat")));
    EXPECT_FALSE(fs::exists(Received("YFM.dat")));
    EXPECT_FALSE(upkeep_->YmUpkeepBusy());
  }

 private:
  static constexpr std::string_view kNewExRights = "new ex-rights";
  static constexpr std::string_view kNewFundamentals = "new fundamentals";
  fs::path Installed(const std::string& name) const { return Home() / "ym/Data" / name; }
  fs::path Received(const std::string& name) const { return Home() / "data/Data" / name; }
  void Receive(const std::string& name, std::string_view content) {
    WriteFileBytes(Received(name),
                   install::PackReceived(BytesOf(content), install::LayoutOf(settings_)));
  }
  bool IsOldOrNew(const fs::path& file, std::string_view content) const {
    const ByteVec now = ReadFileBytes(file);
    return now == before_.at(file) || now == BytesOf(content);
  }

  tovik::testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{state_dir_.path()};
  std::unique_ptr<install::PackageUpkeep> upkeep_;
  std::map<fs::path, ByteVec> before_;
};

// ---- The table -------------------------------------------------------------------------------

struct FailCase {
  std::string storing;
  std::function<std::unique_ptr<Storing>()> make;
  Fault fault;
};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kWrite: return "WriteFails";
    case Fault::kSync: return "SyncFails";
    case Fault::kRename: return "RenameFails";
    case Fault::kFull: return "DiskFull";
    case Fault::kNone: break;
  }
  return "None";
}

void PrintTo(const FailCase& c, std::ostream* out) {
  *out << c.storing << ", " << FaultName(c.fault);
}

std::string ErrorTextOf(Fault fault) {
  return std::generic_category().message(fault == Fault::kFull ? ENOSPC : EIO);
}

template <class Kind>
std::function<std::unique_ptr<Storing>()> Maker() {
  return [] { return std::make_unique<Kind>(); };
}

std::vector<FailCase> AllCases() {
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<Storing>()>>> storings = {
      {"FilingANote", Maker<FilingANote>()},
      {"FilingNews", Maker<FilingNews>()},
      {"StoringAPushedFile", Maker<StoringAPushedFile>()},
      {"RebuildingTheYmFiles", Maker<RebuildingTheYmFiles>()},
  };
  std::vector<FailCase> cases;
  for (const auto& [name, make] : storings) {
    for (const Fault fault : {Fault::kWrite, Fault::kSync, Fault::kRename, Fault::kFull}) {
      // News texts are only ever appended: filing them renames nothing.
      if (name == "FilingNews" && fault == Fault::kRename) continue;
      cases.push_back({name, make, fault});
    }
  }
  return cases;
}

class DiskFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(DiskFailureTest, NothingStoredIsLostAndTheNextAttemptStores) {
  const FailCase& c = GetParam();
  FailingDisk healthy;
  {
    const std::unique_ptr<Storing> storing = c.make();
    storing->StoreBefore();
    storing->Attempt(healthy);
  }
  const int points = healthy.Reached().Of(c.fault);
  ASSERT_GT(points, 0) << "the operation reaches no such point";

  for (int n = 1; n <= points; ++n) {
    SCOPED_TRACE(c.storing + ", " + FaultName(c.fault) + " at " + std::to_string(n) + " of " +
                 std::to_string(points));
    const std::unique_ptr<Storing> storing = c.make();
    storing->StoreBefore();
    FailingDisk disk(c.fault, n);
    const std::size_t lines_before = tovik::test::LoggedLines().size();
    storing->Attempt(disk);
    ASSERT_GT(disk.Failed(), 0);
    storing->ExpectOldFilesKept();
    EXPECT_EQ(HiddenFilesBelow(storing->Home()), std::vector<std::string>{});
    const std::vector<std::string> lines = tovik::test::LoggedLines();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                            [&](const std::string& line) {
                              return line.find(storing->FailureLogged()) != std::string::npos &&
                                     line.find(ErrorTextOf(c.fault)) != std::string::npos;
                            }))
        << "no line of the log tells of the failure";

    disk.Heal();
    storing->NextAttempt(disk);
    storing->ExpectNewFilesStored();
    EXPECT_EQ(HiddenFilesBelow(storing->Home()), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;  // one failing point tells enough
  }
}

INSTANTIATE_TEST_SUITE_P(FailPoints, DiskFailureTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FailCase>& test_case) {
                           return test_case.param.storing + "_" + FaultName(test_case.param.fault);
                         });

}  // namespace
}  // namespace tovik
