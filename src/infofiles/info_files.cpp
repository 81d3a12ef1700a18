#include "infofiles/info_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "infofiles/info_io.h"
#include "infofiles/pending_appends.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/peer_files.h"
#include "platform/peer_path.h"
#include "settings/settings_catalogue.h"
#include "wire/encodings.h"

namespace tovik::infofiles {
namespace {

namespace fs = std::filesystem;
using wire::Bytes;
using wire::GetI32;

constexpr std::string_view kStkinfo = "stkinfo";
// The day lists' folder; other programs may have made it as "NEWS".
constexpr std::string_view kNews = "News";

constexpr std::string_view kCopied = " (已经复制)　　　";
constexpr std::string_view kAskMove = "是否修改历史信息地雷保存路径？　　";
constexpr std::string_view kBrowseCaption =
    "选择信息地雷保存目录 - (历史信息地雷文件将保存到你选择的目录下的\\stkinfo子目录下)";
constexpr std::string_view kCopyOldNotes =
    "假如你设置了新的路径，可能需要将原来的信息地雷历史文件复制到新的目录下．　　";
constexpr std::string_view kLineBreaks = "\r\n\r\n";

constexpr std::string_view kLogComponent = "info files";

std::int32_t ToInt32(std::uint64_t value) { return static_cast<std::int32_t>(value); }

// Runs one filing; a file that cannot be read or written abandons the rest
// of it, as the filing rules say, and leaves one line in the log.
template <class Filing>
void Abandoning(std::string_view what, const fs::path& file, const Filing& filing) {
  platform::RunAbsorbing(kLogComponent, std::string(what) + " " + file.string() + " abandoned",
                         filing);
}

// Hands each whole record of the file from `start` on to `found`, in blocks
// read sequentially, until it answers true, the file ends or `stop` says so;
// returns whether a record was found.
template <class Stop, class Found>
bool ScanRecords(const fs::path& file, std::uint64_t start, std::size_t record_size,
                 const Stop& stop, const Found& found) {
  RecordScanner scanner(file, start, record_size);
  while (!stop()) {
    const Bytes block = scanner.NextBlock();
    if (block.empty()) return false;
    for (std::size_t at = 0; at < block.size(); at += record_size) {
      if (found(block.subspan(at, record_size))) return true;
    }
  }
  return false;
}

// The duplicate checks' memory: every index with a record, up to 2^20
// records per layout (16 MiB, with the files' share), so that a note's check
// never reads again what the filing has just written.
constexpr IndexMemoryLimits kIndexMemory{1, std::uint64_t{1} << 20};

// ChkSameInfo's comparison: time 1 and the item number. The digest is the
// two together.
bool IsSameStockNote(Bytes record, const InfoFileHeader& header) {
  return GetI32(record, index_offset::kTime1) == header.time1 &&
         GetI32(record, index_offset::kItem) == header.item;
}
std::uint64_t StockKeyDigest(std::int32_t time1, std::int32_t item) {
  return std::uint64_t{static_cast<std::uint32_t>(time1)} << 32 | static_cast<std::uint32_t>(item);
}
std::uint64_t StockRecordDigest(Bytes record) {
  return StockKeyDigest(GetI32(record, index_offset::kTime1), GetI32(record, index_offset::kItem));
}

// ChkSameInfo_YM's comparison: date, time and the 64-byte title field, which
// lie side by side from the record's byte 3. The digest is a hash of those
// 72 bytes.
static_assert(cps_offset::kTime == cps_offset::kDate + 4 &&
              cps_offset::kTitle == cps_offset::kTime + 4);
constexpr std::size_t kYmKeyBytes = 8 + cps_offset::kTitleBytes;

bool IsSameYmNote(Bytes record, std::int32_t date, std::int32_t time,
                  const std::array<std::uint8_t, cps_offset::kTitleBytes>& title) {
  return GetI32(record, cps_offset::kDate) == date && GetI32(record, cps_offset::kTime) == time &&
         std::memcmp(record.data() + cps_offset::kTitle, title.data(), title.size()) == 0;
}
std::uint64_t YmKeyDigest(Bytes key) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), kYmKeyBytes));
}
std::uint64_t YmRecordDigest(Bytes record) {
  return YmKeyDigest(record.subspan(cps_offset::kDate, kYmKeyBytes));
}
std::uint64_t YmNoteDigest(std::int32_t date, std::int32_t time,
                           const std::array<std::uint8_t, cps_offset::kTitleBytes>& title) {
  std::array<std::uint8_t, kYmKeyBytes> key{};
  wire::PutI32(key, 0, date);
  wire::PutI32(key, 4, time);
  std::memcpy(key.data() + 8, title.data(), title.size());
  return YmKeyDigest(key);
}
std::uint64_t YmNoteDigest(const InfoFileHeader& header) {
  return YmNoteDigest(NoteDate(header.time2), NoteTime(header.time2), CpsTitleField(header.title));
}

std::string DayText(std::int32_t day) {
  return wire::DateDigitsText(static_cast<platform::DateTime>(day));
}

// The log's name for the notes of one filing call.
std::string NotesText(std::span<const fs::path> notes) {
  if (notes.size() == 1) return "note " + notes.front().string();
  return std::to_string(notes.size()) + " notes, " + notes.front().string() + " to " +
         notes.back().string() + ",";
}

// Whether a record pending for the index satisfies `same`.
template <class Same>
bool AnyPendingRecord(const PendingPair* pending, const Same& same) {
  if (pending == nullptr) return false;
  for (std::size_t i = 0; i < pending->RecordCount(); ++i) {
    if (same(pending->Record(i))) return true;
  }
  return false;
}

std::string TidyText(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool SameFolderIgnoringCase(const fs::path& a, const fs::path& b) {
  return EqualsIgnoringAsciiCase(TidyText(a), TidyText(b));
}

}  // namespace

std::string InfoHintText(const fs::path& root) {
  return "信息地雷路径：“" + (root / kStkinfo).string() + "”";
}

InfoFiles::InfoFiles(const settings::SettingsStore& settings, InfoFilesOptions options)
    : settings_(settings),
      options_(std::move(options)),
      stock_keys_({0, kInfoIndexRecordSize, StockRecordDigest}, kIndexMemory),
      ym_keys_({kCpsInfoHeaderSize, kCpsInfoRecordSize, YmRecordDigest}, kIndexMemory) {
  std::optional<std::string> value;
  try {
    value = settings_.ReadSettingString(settings::kSSInfoPath);
  } catch (...) {
    // A value of the wrong type: the data root serves, and the value stays.
  }
  if (value && value->empty()) {
    root_ = options_.data_root;
    settings_.WriteSettingString(settings::kSSInfoPath, options_.data_root.string());
  } else if (value) {
    root_ = platform::FolderFromSetting(*value, options_.home).value_or(fs::path());
  } else {
    root_ = options_.data_root;
  }
  const platform::DateTime now = options_.now();
  try {
    trading_day_ = settings_.ReadSettingDay(settings::kND, now);
  } catch (...) {
    trading_day_ = platform::DayNumber(now);
  }
}

InfoFiles::~InfoFiles() { WritePlannedInfoFiles(); }

fs::path InfoFiles::InfoRoot() const {
  platform::MutexLock lock(mutex_);
  return root_;
}

std::int32_t InfoFiles::TradingDay() const {
  platform::MutexLock lock(mutex_);
  return trading_day_;
}

InfoHints InfoFiles::Hints() const {
  platform::MutexLock lock(mutex_);
  return hints_;
}

bool InfoFiles::ShuttingDown() const { return options_.shutting_down && options_.shutting_down(); }

void InfoFiles::SetTradingDay(std::int32_t day) {
  {
    platform::MutexLock lock(mutex_);
    if (trading_day_ == day) return;
    trading_day_ = day;
  }
  settings_.WriteSettingDay(settings::kND, day);
}

void InfoFiles::SetInfoRoot(const fs::path& root) {
  platform::MutexLock lock(mutex_);
  root_ = root;
}

// ---- Info-mine notes -----------------------------------------------------------------------

void InfoFiles::DoInfoFile(const fs::path& note) { DoInfoFiles(std::span(&note, 1)); }

void InfoFiles::DoInfoFiles(std::span<const fs::path> notes) {
  PlanInfoFiles(notes);
  WritePlannedInfoFiles();
}

void InfoFiles::PlanInfoFiles(std::span<const fs::path> notes) {
  for (const fs::path& path : notes) {
    planned_notes_.push_back(path);
    planned_.what = NotesText(planned_notes_);  // a history begun below writes the plan
    std::optional<std::vector<std::uint8_t>> file;
    Abandoning("note", path, [&] { file = ReadWholeFileIfExists(path); });
    // The plan holds what the note says: the staged copy has done its part.
    std::error_code ignored;
    fs::remove(path, ignored);
    const std::optional<InfoNote> note = file ? ParseInfoNote(*file) : std::nullopt;
    if (!note) continue;
    Abandoning("note", path, [&] { PlanNote(*note, planned_); });
    // An abandoned note still has its turn in the YM conversion.
    const std::string ym = YmFolder();
    if (!ym.empty())
      Abandoning("YM conversion of note", path, [&] { PlanYmNote(*note, ym, planned_); });
  }
}

void InfoFiles::WritePlannedInfoFiles() {
  if (planned_notes_.empty()) return;
  FilingCall call = std::exchange(planned_, FilingCall{""});
  planned_notes_.clear();
  CommitAbsorbing(call);
}

std::string InfoFiles::YmFolder() const {
  return options_.ym_package_folder ? options_.ym_package_folder() : std::string();
}

void InfoFiles::CommitAbsorbing(FilingCall& call) {
  call.ym_day_first_dates.clear();  // the files may hold more now
  if (call.pending.empty()) return;
  platform::RunAbsorbing(kLogComponent, call.what + " abandoned",
                         [&] { call.pending.Commit(*options_.disk); });
}

const InfoFiles::PairPaths& InfoFiles::PairIn(FilingCall& call, const fs::path& base,
                                              std::initializer_list<std::string_view> folder,
                                              const std::string& stem, std::string_view index_end,
                                              std::string_view text_end) const {
  std::string key = base.string();
  for (const std::string_view name : folder) (key += '/') += name;
  ((key += '/') += stem) += index_end;
  if (const auto found = call.pairs.find(key); found != call.pairs.end()) return found->second;
  const fs::path resolved = ResolveIgnoringCase(base, folder);
  // A name another note of the call spelt in another case is the file
  // that note is filed in, as it is once that note's files exist.
  PairPaths pair{
      call.pending.SpeltAsPending(ResolveIgnoringCase(resolved, {stem + std::string(text_end)})),
      call.pending.SpeltAsPending(ResolveIgnoringCase(resolved, {stem + std::string(index_end)}))};
  RefuseStateFolder({pair.index, pair.text});
  return call.pairs.emplace(std::move(key), std::move(pair)).first->second;
}

void InfoFiles::RefuseStateFolder(std::initializer_list<fs::path> files) const {
  if (options_.state_folder.empty()) return;
  // The state folder does not move while the program runs: its real path
  // is taken once. The folders of the files are taken by their real paths,
  // and a file that is a link by where it leads, so that neither a folder
  // setting nor a link in a package folder files anything there.
  std::call_once(real_state_once_,
                 [this] { real_state_ = platform::RealAsFarAsItExists(options_.state_folder); });
  fs::path folder;
  fs::path real_folder;
  for (const fs::path& file : files) {
    if (file.parent_path() != folder) {
      folder = file.parent_path();
      real_folder = platform::RealAsFarAsItExists(folder);
    }
    std::error_code error;
    const bool link = fs::is_symlink(fs::symlink_status(file, error));
    const fs::path real =
        link ? platform::RealAsFarAsItExists(file) : real_folder / file.filename();
    if (platform::IsLexicallyInside(real, real_state_)) {
      throw platform::PeerFileRefused("refused " + file.string() + ": inside the state folder");
    }
  }
}

void InfoFiles::PlanNote(const InfoNote& note, FilingCall& call) {
  const fs::path root = InfoRoot();
  if (root.empty()) return;

  const InfoFileHeader& header = note.header;
  const PairPaths& stock = PairIn(call, root, {kStkinfo}, header.label, ".lst", ".dat");
  // A scan cut short by shutdown reports "new" without knowing; filing on
  // that could store the note a second time, so it is abandoned instead.
  if (IsStockNoteFiled(stock.index, header, call.pending.Find(stock.index)) || ShuttingDown()) {
    return;
  }

  // The commit refuses an end past the int32 range, so the length fits.
  const std::int32_t length = ToInt32(note.text.size());
  call.pending.Append(stock.text, stock.index, IndexKind::kInfo, &stock_keys_, note.text,
                      WriteInfoIndexRecord(StockIndexRecord(header, 0, length)),
                      StockKeyDigest(header.time1, header.item));

  // The day list of ND as the check has just set it.
  const PairPaths& day = PairIn(call, root, {kNews}, DayText(TradingDay()), ".lst", ".dat");
  call.pending.Append(day.text, day.index, IndexKind::kInfo, nullptr, note.text,
                      WriteInfoIndexRecord(DayListIndexRecord(header, 0, length)), 0);
}

bool InfoFiles::ChkSameInfo(const fs::path& lst, const InfoFileHeader& header) {
  return IsStockNoteFiled(lst, header, nullptr);
}

bool InfoFiles::IsStockNoteFiled(const fs::path& lst, const InfoFileHeader& header,
                                 const PendingPair* pending) {
  auto same_note = [&](Bytes record) { return IsSameStockNote(record, header); };
  // Records pending for the index count as in it: it holds whole records.
  if (pending == nullptr || pending->RecordCount() == 0) {
    const auto size = FileSizeIfExists(lst);
    // A partial record only: the note is new, and ND stays.
    if (size && *size < kInfoIndexRecordSize) return false;
  }
  // A missing file holds no record: Contains says so.
  const bool same = AnyPendingRecord(pending, same_note) ||
                    stock_keys_.Contains(lst, StockKeyDigest(header.time1, header.item), same_note,
                                         [this] { return ShuttingDown(); });
  // At shutdown the note is abandoned, so its date must not move ND.
  if (!ShuttingDown()) SetTradingDay(platform::DayNumber(wire::FromUnixSeconds(header.time2, 0)));
  return same;
}

// ---- The YM package's layout -----------------------------------------------------------

void InfoFiles::DoInfoFile_YM(const fs::path& note) {
  WritePlannedInfoFiles();
  const std::string ym = YmFolder();
  if (ym.empty()) return;
  FilingCall call{"YM conversion of note " + note.string()};
  // What was written before a failure stays.
  Abandoning("YM conversion of note", note, [&] {
    const std::optional<std::vector<std::uint8_t>> file = ReadWholeFileIfExists(note);
    const std::optional<InfoNote> parsed = file ? ParseInfoNote(*file) : std::nullopt;
    if (parsed) PlanYmNote(*parsed, ym, call);
  });
  CommitAbsorbing(call);
  std::error_code ignored;
  fs::remove(note, ignored);
}

void InfoFiles::PlanYmNote(const InfoNote& note, const fs::path& ym, FilingCall& call) {
  const InfoFileHeader& header = note.header;
  const std::optional<YmNames> names = YmNamesOf(header.label);
  if (!names) return;

  const PairPaths& history =
      PairIn(call, ym, {"Data", names->market_folder, "Info1"}, names->code6, ".HID", ".GEN");
  // As in PlanNote: a scan cut short by shutdown files nothing.
  if (IsYmNoteFiled(history.index, header, call.pending.Find(history.index)) || ShuttingDown()) {
    return;
  }

  const std::int32_t length = ToInt32(note.text.size());
  CpsInfoRecord record{NoteDate(header.time2),
                       NoteTime(header.time2),
                       header.title.substr(0, cps_offset::kTitleBytes),
                       history.text.string(),
                       0,
                       length,
                       names->code_text};
  const PendingPair* pending = call.pending.Find(history.index);
  if ((pending != nullptr && pending->RecordCount() > 0) || FileSizeIfExists(history.index)) {
    call.pending.Append(history.text, history.index, IndexKind::kCps, &ym_keys_, note.text,
                        WriteCpsInfoRecord(record), YmNoteDigest(header));
  } else {
    // The rebuild reads the stock's info-mine files, which must hold what
    // this call has filed so far, this note included.
    CommitAbsorbing(call);
    BeginYmHistory(note, record, history.index, ym);
  }

  const PairPaths& day =
      PairIn(call, ym, {"Data", names->market_folder, "Info2"}, names->code6, ".RID", ".GEN");
  // The day list holds the notes of one trading day: a note of a later day
  // begins it again.
  const std::optional<std::int32_t> first_date = FirstYmDayDate(call, day.index);
  if (first_date && *first_date < record.date) {
    call.pending.StartAfresh(day.text, day.index, IndexKind::kCps);
  }
  record.gen_path = day.text.string();
  call.pending.Append(day.text, day.index, IndexKind::kCps, nullptr, note.text,
                      WriteCpsInfoRecord(record), 0);
}

void InfoFiles::BeginYmHistory(const InfoNote& note, const CpsInfoRecord& record,
                               const fs::path& hid, const fs::path& ym) {
  PendingAppends first;
  first.Append(record.gen_path, hid, IndexKind::kCps, &ym_keys_, note.text,
               WriteCpsInfoRecord(record), YmNoteDigest(note.header));
  try {
    first.Commit(*options_.disk);
    const fs::path root = InfoRoot();
    if (!root.empty()) {
      ZentaqInfo2CPS(ResolveIgnoringCase(root, {kStkinfo, note.header.label + ".lst"}), ym);
    }
  } catch (...) {
    // The stock's first note begins its history by rebuilding it from the
    // info folder. A beginning that failed half way would keep every later
    // note from rebuilding it (its records may even point into a text file
    // the rebuild had replaced), so it goes and the next note begins again.
    RemoveFileIfExists(hid);
    throw;
  }
}

std::optional<std::int32_t> InfoFiles::FirstYmDayDate(FilingCall& call, const fs::path& rid) const {
  const PendingPair* pending = call.pending.Find(rid);
  if (pending == nullptr || !pending->afresh) {
    const auto [known, added] = call.ym_day_first_dates.try_emplace(rid);
    if (added && FileSizeIfExists(rid).value_or(0) >= kCpsInfoHeaderSize + kCpsInfoRecordSize) {
      const std::vector<std::uint8_t> first =
          ReadRange(rid, kCpsInfoHeaderSize, kCpsInfoRecordSize);
      if (first.size() == kCpsInfoRecordSize) known->second = GetI32(first, cps_offset::kDate);
    }
    if (known->second) return known->second;
  }
  if (pending != nullptr && pending->RecordCount() > 0) {
    return GetI32(pending->Record(0), cps_offset::kDate);
  }
  return std::nullopt;
}

bool InfoFiles::ChkSameInfo_YM(const fs::path& hid, const InfoFileHeader& header) const {
  return IsYmNoteFiled(hid, header, nullptr);
}

bool InfoFiles::IsYmNoteFiled(const fs::path& hid, const InfoFileHeader& header,
                              const PendingPair* pending) const {
  const std::int32_t date = NoteDate(header.time2);
  const std::int32_t time = NoteTime(header.time2);
  const auto title = CpsTitleField(header.title);
  auto same = [&](Bytes record) { return IsSameYmNote(record, date, time, title); };
  // A missing file, or one shorter than the header and a record, holds no
  // whole record: Contains says so.
  return AnyPendingRecord(pending, same) ||
         ym_keys_.Contains(hid, YmNoteDigest(date, time, title), same,
                           [this] { return ShuttingDown(); });
}

void InfoFiles::ZentaqInfo2CPS(const fs::path& lst, const fs::path& ym_folder) {
  if (ym_folder.empty()) return;
  const auto size = FileSizeIfExists(lst);
  if (!size) return;
  const std::string name = lst.filename().string();
  const std::optional<YmNames> names = YmNamesOf(name);
  if (!names || names->code6.find_first_of("/\\") != std::string::npos) return;
  if (*size < kInfoIndexRecordSize) return;
  // The ".dat" beside the index: its name with ".lst" (any case) replaced.
  const std::string extension = lst.extension().string();
  if (!EqualsIgnoringAsciiCase(extension, ".lst")) return;
  const fs::path dat = ResolveIgnoringCase(lst.parent_path(), {lst.stem().string() + ".dat"});

  const fs::path info1 = ResolveIgnoringCase(ym_folder, {"Data", names->market_folder, "Info1"});
  const fs::path hid = ResolveIgnoringCase(info1, {names->code6 + ".HID"});
  const fs::path gen1 = ResolveIgnoringCase(info1, {names->code6 + ".GEN"});

  CopyFileOver(*options_.disk, dat, gen1);
  std::vector<std::uint8_t> records;
  std::size_t count = 0;
  ScanRecords(
      lst, 0, kInfoIndexRecordSize, [this] { return ShuttingDown(); },
      [&](Bytes bytes) {
        const InfoIndexRecord index = *ReadInfoIndexRecord(bytes);
        const auto record =
            WriteCpsInfoRecord({NoteDate(index.time2), NoteTime(index.time2),
                                index.title.substr(0, cps_offset::kTitleBytes), gen1.string(),
                                index.offset, index.length, names->code_text});
        records.insert(records.end(), record.begin(), record.end());
        ++count;
        return false;  // every record
      });
  if (count == 0) return;
  const auto header = WriteCpsInfoHeader(static_cast<std::uint16_t>(count));
  records.insert(records.begin(), header.begin(), header.end());
  ReplaceFile(*options_.disk, hid, records);
}

// ---- News digests -----------------------------------------------------------------------

void InfoFiles::News2todayNews(Bytes block) {
  // The day list keeps notes and news in the order they came.
  WritePlannedInfoFiles();
  Abandoning("news for day list", DayText(TradingDay()), [&] {
    FilingCall call{"news"};
    PlanNews(block, call);
    call.pending.Commit(*options_.disk);
  });
}

void InfoFiles::PlanNews(Bytes block, FilingCall& call) {
  const std::optional<NewsItem> item = DecodeNewsBlock(block);
  if (!item) return;
  const fs::path root = InfoRoot();
  if (root.empty()) return;
  const PairPaths& day = PairIn(call, root, {kNews}, DayText(TradingDay()), ".lst", ".dat");
  // As in PlanNote: a scan cut short by shutdown files nothing.
  if (ChkSameInfoNews(day.index, item->title) || ShuttingDown()) return;

  const std::int32_t now = wire::ToUnixSeconds(8, options_.now());
  call.pending.Append(
      day.text, day.index, IndexKind::kInfo, nullptr, item->text,
      WriteInfoIndexRecord(NewsIndexRecord(item->title, now, 0, ToInt32(item->text.size()))), 0);
}

bool InfoFiles::ChkSameInfoNews(const fs::path& lst, std::string_view title) const {
  if (wire::TrimBlanks(title).size() < 3) return false;
  const auto size = FileSizeIfExists(lst);
  if (!size || *size < kInfoIndexRecordSize) return false;
  return ScanRecords(
      lst, 0, kInfoIndexRecordSize, [this] { return ShuttingDown(); },
      [&](Bytes record) {
        const auto* field = record.data() + index_offset::kTitle;
        const void* zero = std::memchr(field, 0, index_offset::kTitleBytes);
        const std::size_t length =
            zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field)
                 : index_offset::kTitleBytes;
        return length == title.size() && std::memcmp(field, title.data(), length) == 0;
      });
}

// ---- The info root (UI thread) ---------------------------------------------------------

void InfoFiles::MakeInfoFolders(const fs::path& root) const {
  std::error_code ignored;
  fs::create_directories(ResolveIgnoringCase(root, {kStkinfo}), ignored);
  fs::create_directories(ResolveIgnoringCase(root, {kNews}), ignored);
}

void InfoFiles::SetHintsFor(const fs::path& root) {
  const std::string text = InfoHintText(root);
  const InfoHints hints{text, text, text};
  {
    platform::MutexLock lock(mutex_);
    hints_ = hints;
  }
  if (options_.hints_changed) options_.hints_changed(hints);
}

void InfoFiles::PrepareInfoFolders() {
  const fs::path root = InfoRoot();
  if (!root.empty()) MakeInfoFolders(root);
  SetHintsFor(root);
}

void InfoFiles::CHKINFOPATH() {
  try {
    const fs::path root = InfoRoot();
    std::error_code ec;
    if (!root.empty() && fs::is_directory(root, ec)) return;
    const fs::path& data_root = options_.data_root;
    SetInfoRoot(data_root);
    settings_.WriteSettingString(settings::kSSInfoPath, data_root.string());
    MakeInfoFolders(data_root);
    SetHintsFor(data_root);
  } catch (...) {
    platform::LogCaught(kLogComponent, "CHKINFOPATH");
  }
}

void InfoFiles::CheckBox_AddZentaqInfoClick(bool checked) {
  try {
    settings_.WriteSettingBool(settings::kAddZentaqInfo, checked);
    const std::string hint = Hints().add_zentaq_info;
    if (hint.empty() || !checked || options_.dialogs == nullptr) return;
    platform::Dialogs& dialogs = *options_.dialogs;
    const std::string title = options_.title ? options_.title() : std::string();

    const fs::path old_root = InfoRoot();
    dialogs.SetClipboardText((old_root / kStkinfo).string());
    const std::string question =
        hint + std::string(kCopied) + std::string(kLineBreaks) + std::string(kAskMove);
    if (dialogs.MessageBox(question, title, platform::MessageButtons::kYesNo,
                           platform::MessageIcon::kQuestion) == platform::MessageAnswer::kYes) {
      std::error_code ignored;
      fs::create_directories(old_root, ignored);
      // The original made R the process's current folder so that the picker
      // opened there; the picker is given R instead (the worker thread's
      // relative paths must not move).
      const std::optional<std::string> chosen =
          dialogs.BrowseForFolder(kBrowseCaption, old_root.string());
      if (chosen && !chosen->empty()) {
        const fs::path folder(*chosen);
        SetInfoRoot(folder);
        settings_.WriteSettingString(settings::kSSInfoPath, *chosen);
        MakeInfoFolders(folder);
        dialogs.SetClipboardText((folder / kStkinfo).string());
        SetHintsFor(folder);
        std::string done = Hints().add_zentaq_info + std::string(kCopied);
        if (!SameFolderIgnoringCase(folder, old_root)) {
          done += std::string(kLineBreaks) + std::string(kCopyOldNotes);
        }
        dialogs.MessageBox(done, title, platform::MessageButtons::kOk,
                           platform::MessageIcon::kInformation);
      }
      if (options_.show_main_window) options_.show_main_window();
    }
    if (options_.fox_upkeep_needed) options_.fox_upkeep_needed();
  } catch (...) {
    platform::LogCaught(kLogComponent, "CheckBox_AddZentaqInfoClick");
  }
}

}  // namespace tovik::infofiles
