// The info-mine and news filing: each received note goes
// into its stock's index and text files under the info root R and into the
// day list of the trading date ND, and into the YM package's layout when
// that package is known; each news text goes into the day list once per
// title. Also the info root's check at start-up and the check box that
// moves it.
//
// Threads: DoInfoFiles, PlanInfoFiles, WritePlannedInfoFiles, DoInfoFile,
// DoInfoFile_YM, News2todayNews and the checks they use run on the session
// worker (one call at a time; they are the only writers of these files,
// with the destructor once no worker runs). PrepareInfoFolders, CHKINFOPATH and
// CheckBox_AddZentaqInfoClick run on the UI thread and may change R. R, ND
// and the hints sit under one mutex, so neither thread sees a torn value; a
// note being filed while R moves lands in the old folder or the new one.
// InfoRoot, TradingDay and Hints may be called from any thread.
//
// ChkSameInfo and ChkSameInfo_YM remember the records of the indexes they
// have read (index_keys.h), so that a note's check does not read the whole
// index again while the file is as it was; the answers are those of a full
// scan.
//
// Notes are filed together (pending_appends.h): they are checked and
// planned one after another, each seeing those before it as filed, and
// their texts and records are then written with one write and one sync a
// text file and one write an index. The files are byte for byte those that
// filing the notes one call each leaves. DoInfoFiles plans and writes the
// notes of one call; the session worker plans each note as its reply comes
// and writes the notes of a run of replies together.
//
// Failures: a file that cannot be read abandons the rest of that note (or
// news text); one that cannot be written abandons the rest of the call's
// writes. No message is shown, the log gets one line. Nothing that was in a
// file is overwritten by such a failure: appends take their offsets from the
// file size, a failed append is truncated back, indexes are written after
// their texts are synced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infofiles/index_keys.h"
#include "infofiles/info_layout.h"
#include "infofiles/pending_appends.h"
#include "platform/date_time.h"
#include "platform/dialogs.h"
#include "platform/disk.h"
#include "platform/thread_annotations.h"
#include "settings/settings_store.h"
#include "wire/bytes.h"

namespace tovik::infofiles {

// The texts of the three hints that show the info-mine folder; the main
// window model shows them.
struct InfoHints {
  std::string info_editor_image;  // the info-editor image
  std::string info_edit_label;    // the label "资讯编辑"
  std::string add_zentaq_info;    // the check box "接收信息地雷"
  bool operator==(const InfoHints&) const = default;
};

struct InfoFilesOptions {
  // The program's home: a Windows-style SSInfoPath ("D:\Info") maps to a
  // folder under it (platform::MapPeerPath).
  std::filesystem::path home;
  // The data root (InstallPath): the info root when SSInfoPath is empty or
  // names no folder.
  std::filesystem::path data_root;
  // Local wall time, taken as Beijing time (news times, today's ND default).
  std::function<platform::DateTime()> now = platform::NowLocal;
  // True once the program begins to shut down: the duplicate scans end,
  // and the note or news text being filed is abandoned rather than filed on
  // a scan that did not finish.
  std::function<bool()> shutting_down;
  // The YM package's folder; "" while no YM engine client has
  // registered. Called on the worker thread. In the program:
  // SharedState::YmPackageFolder.
  std::function<std::string()> ym_package_folder;
  // The program's state folder: nothing is filed into it, whatever the info
  // root or the YM folder names (either is a value others may write).
  std::filesystem::path state_folder;
  // Where every file is written; never null (tests fail writes on purpose).
  platform::Disk* disk = &platform::RealDisk();

  // --- UI thread: CHKINFOPATH and CheckBox_AddZentaqInfoClick ---
  platform::Dialogs* dialogs = nullptr;  // must outlive this object when set
  std::function<std::string()> title;    // caption of the questions
  std::function<void()> show_main_window;
  std::function<void()> fox_upkeep_needed;  // sets FoxUpkeepBusy
  std::function<void(const InfoHints&)> hints_changed;
};

class InfoFiles {
 public:
  // Reads R from SSInfoPath (writing the data root there when it is empty)
  // and ND from the settings (default today). Touches no folder.
  InfoFiles(const settings::SettingsStore& settings, InfoFilesOptions options);
  // Writes what is still planned.
  ~InfoFiles();
  InfoFiles(const InfoFiles&) = delete;
  InfoFiles& operator=(const InfoFiles&) = delete;

  // --- worker thread ---
  // Files the staged notes of one reply, in their order, each in the info
  // folder and then in the YM package's layout, and deletes them:
  // PlanInfoFiles, then WritePlannedInfoFiles.
  void DoInfoFiles(std::span<const std::filesystem::path> notes);
  // Checks the staged notes, in their order, plans their writes and
  // deletes them; the notes planned before (also by earlier calls) count as
  // filed. Nothing is written until WritePlannedInfoFiles (or a news text,
  // or a note that begins a YM history, which write what is planned
  // first), so that the notes of several replies share their syncs. The
  // writes of a planned note are carried out also once the program shuts
  // down: its check is done.
  void PlanInfoFiles(std::span<const std::filesystem::path> notes);
  // Writes what is planned: one write and one sync a text file, then one
  // write an index.
  void WritePlannedInfoFiles();
  // DoInfoFiles for one note.
  void DoInfoFile(const std::filesystem::path& note);
  // Files the staged note in the YM package's layout, then deletes it.
  void DoInfoFile_YM(const std::filesystem::path& note);
  // Files a news text block (RCV_FILEDATA, type 0x1002, attribute 6).
  void News2todayNews(wire::Bytes block);

  // True when the note (time 1 and item number) is in the index file; sets
  // ND from the note's time 2 unless the file exists and is shorter than one
  // record. Raises InfoIoError when the file cannot be read.
  // The three checks end their scan at shutdown and answer false; the
  // filings then abandon the note or news text (ND stays as it was).
  bool ChkSameInfo(const std::filesystem::path& lst, const InfoFileHeader& header);
  // True when an ".HID" record has the note's date, time and 64-byte title.
  bool ChkSameInfo_YM(const std::filesystem::path& hid, const InfoFileHeader& header) const;
  // True when a day-list record has this title; titles of fewer than 3
  // bytes (blanks at either end removed) are never duplicates.
  bool ChkSameInfoNews(const std::filesystem::path& lst, std::string_view title) const;
  // Rebuilds the stock's Info1 pair in the YM folder from its info-folder
  // index file (R/stkinfo/<label>.lst) and ".dat". Raises InfoIoError.
  void ZentaqInfo2CPS(const std::filesystem::path& lst, const std::filesystem::path& ym_folder);

  // --- UI thread ---
  // Start-up: creates R/stkinfo and R/News and sets
  // the hints.
  void PrepareInfoFolders();
  // When the folder R does not exist: R becomes the data root (written to
  // SSInfoPath), its two sub-folders are made and the hints set.
  void CHKINFOPATH();
  // The check box "接收信息地雷" changed to `checked`.
  void CheckBox_AddZentaqInfoClick(bool checked);

  // --- any thread ---
  std::filesystem::path InfoRoot() const;
  std::int32_t TradingDay() const;  // ND
  InfoHints Hints() const;

 private:
  bool ShuttingDown() const;
  std::string YmFolder() const;

  // A text file and its index, looked up ignoring case and checked against
  // the state folder.
  struct PairPaths {
    std::filesystem::path text;
    std::filesystem::path index;
  };
  // One filing call: what it has planned, the pairs it has looked up (by
  // folder and name: each once a call, however many of its notes it takes),
  // and the first date of each YM day list as the files hold it (until a
  // commit changes the files).
  struct FilingCall {
    explicit FilingCall(std::string notes) : what(std::move(notes)) {}
    std::string what;  // the call's notes, as the log names them
    PendingAppends pending;
    std::map<std::string, PairPaths> pairs;
    std::map<std::filesystem::path, std::optional<std::int32_t>> ym_day_first_dates;
  };
  // The pair base/folder.../stem+index_end and stem+text_end.
  const PairPaths& PairIn(FilingCall& call, const std::filesystem::path& base,
                          std::initializer_list<std::string_view> folder, const std::string& stem,
                          std::string_view index_end, std::string_view text_end) const;
  // Writes what is pending; a failure leaves one line, the call's notes
  // abandoned.
  void CommitAbsorbing(FilingCall& call);
  // The note's appends to its stock's files and the day list.
  void PlanNote(const InfoNote& note, FilingCall& call);
  // ChkSameInfo, with the records pending for the index counted as in it.
  bool IsStockNoteFiled(const std::filesystem::path& lst, const InfoFileHeader& header,
                        const PendingPair* pending);
  // The note's appends to the YM package's files.
  void PlanYmNote(const InfoNote& note, const std::filesystem::path& ym, FilingCall& call);
  // The stock's first note in the full history, which is then rebuilt from
  // the info folder.
  void BeginYmHistory(const InfoNote& note, const CpsInfoRecord& record,
                      const std::filesystem::path& hid, const std::filesystem::path& ym);
  // ChkSameInfo_YM, with the records pending for the index counted as in it.
  bool IsYmNoteFiled(const std::filesystem::path& hid, const InfoFileHeader& header,
                     const PendingPair* pending) const;
  // The date of the first record the YM day list holds, with what is pending.
  std::optional<std::int32_t> FirstYmDayDate(FilingCall& call,
                                             const std::filesystem::path& rid) const;
  void PlanNews(wire::Bytes block, FilingCall& call);
  void SetTradingDay(std::int32_t day);
  void SetInfoRoot(const std::filesystem::path& root);
  // Raises platform::PeerFileRefused for a file whose real path lies in the
  // state folder.
  void RefuseStateFolder(std::initializer_list<std::filesystem::path> files) const;
  mutable std::once_flag real_state_once_;
  mutable std::filesystem::path real_state_;
  void MakeInfoFolders(const std::filesystem::path& root) const;
  void SetHintsFor(const std::filesystem::path& root);

  const settings::SettingsStore& settings_;
  const InfoFilesOptions options_;

  mutable platform::Mutex mutex_;
  std::filesystem::path root_
      GUARDED_BY(mutex_);                        // R; empty when SSInfoPath names no usable folder
  std::int32_t trading_day_ GUARDED_BY(mutex_);  // ND
  InfoHints hints_ GUARDED_BY(mutex_);

  // The duplicate checks' memory of the stock indexes and of the ".HID"
  // files (worker thread only), so that a check does not read a whole index.
  mutable IndexKeyCache stock_keys_;
  mutable IndexKeyCache ym_keys_;

  // The notes planned and not yet written, and their plan (worker thread).
  std::vector<std::filesystem::path> planned_notes_;
  FilingCall planned_{""};
};

// The hint text for an info root: "信息地雷路径：“" + R/stkinfo + "”".
std::string InfoHintText(const std::filesystem::path& root);

}  // namespace tovik::infofiles
