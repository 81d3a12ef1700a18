// Info-mine ingestion speed: 100,000 notes for one stock, each staged as the
// worker stages it and planned as its reply comes (a pushed-file reply
// carries one note), written as the session worker has them written: every
// SessionWorker::kMostPlannedNotes notes, as in a run of replies that follow
// one another at once, and each note on its own, as when the server's pace
// puts a pause after every reply. Each note's duplicate check must not cost
// more as the stock's index grows; the rate is reported over the first and
// the last 1,000 notes (rounded up to whole writes), and their ratio (the
// goal is at least 0.8 in wall time). Each hand-over runs twice: the
// info-mine files alone, and with the YM package known (which adds a check
// of the ".HID" file and the Info1/Info2 appends). Rates are given in wall
// time and in the process's CPU time, with the first 1,000 notes' CPU rate
// of a run of replies against the rate the filing had before its files were
// synced; and the bytes read and written per note by read and write calls
// (the page cache's too, the staging of the notes left out). The CPU
// figures and the byte counts hold on a machine that other work shares.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infofiles/info_files.h"
#include "infofiles/info_test_bytes.h"
#include "session/session_worker.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"

namespace {

using namespace tovik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNotes = 100'000;
constexpr int kWindow = 1'000;
// A run of replies with no pause between them.
constexpr int kNotesPerRun = static_cast<int>(session::SessionWorker::kMostPlannedNotes);

// The goals: the last 1,000 notes at least this fast against the first, in
// wall time; and the first 1,000 in CPU time at least as fast as before the
// texts were synced (the filing of commit 74f2c47, one note a call, measured
// on the machine the goals were set on).
constexpr double kRatioGoal = 0.8;
constexpr double kUnsyncedRate = 11'532;
constexpr double kUnsyncedRateWithYm = 5'516;

// The bytes the process has had from read calls and given to write calls
// ("rchar" and "wchar" of /proc/self/io).
struct IoBytes {
  double read = 0;
  double written = 0;
};

IoBytes BytesMoved() {
  std::ifstream io("/proc/self/io");
  std::string name;
  double value = 0;
  IoBytes bytes;
  while (io >> name >> value) {
    if (name == "rchar:") bytes.read = value;
    if (name == "wchar:") bytes.written = value;
  }
  return bytes;
}

// Seconds of wall time and of the process's CPU time, the bytes moved, and
// the bytes of the notes staged so far (which the bytes written leave out).
struct Moment {
  Clock::time_point wall;
  double cpu = 0;
  IoBytes io;
  double staged = 0;
};

Moment Now(double staged) {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return {Clock::now(), static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9,
          BytesMoved(), staged};
}

struct Rates {
  double wall = 0;  // notes per second
  double cpu = 0;
  double read_per_note = 0;  // bytes
  double written_per_note = 0;
};

Rates RateOf(int notes, const Moment& from, const Moment& to) {
  return {notes / std::chrono::duration<double>(to.wall - from.wall).count(),
          notes / (to.cpu - from.cpu), (to.io.read - from.io.read) / notes,
          (to.io.written - from.io.written - (to.staged - from.staged)) / notes};
}

struct Figures {
  Rates first;  // over the first kWindow notes
  Rates last;   // over the last kWindow notes
  double total_seconds = 0;
  std::uintmax_t index_bytes = 0;
};

void ExpectSize(const fs::path& file, std::uintmax_t size) {
  if (fs::file_size(file) != size) {
    std::fprintf(stderr, "unexpected size of %s\n", file.c_str());
    std::abort();
  }
}

Figures Run(bool with_ym, int notes_per_write) {
  std::string pattern = (fs::temp_directory_path() / "tovik-info-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path home = pattern;
  const fs::path info = home / "info";
  const fs::path ym = home / "ym";
  for (const char* folder : {"Info1", "Info2"})
    fs::create_directories(ym / "Data" / "shase" / folder);

  const fs::path state = home / "state";  // as the program has it: every file is checked against it
  fs::create_directories(state);
  settings::SettingsStore settings(state);
  settings.WriteSettingString(settings::kSSInfoPath, info.string());
  infofiles::InfoFilesOptions options;
  options.home = home;
  options.state_folder = state;
  options.data_root = home / "data";
  options.now = [] { return platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0); };
  options.ym_package_folder = [&] { return with_ym ? ym.string() : std::string(); };
  infofiles::InfoFiles files(settings, std::move(options));
  files.PrepareInfoFolders();

  const fs::path temp = home / "data" / "temp";
  fs::create_directories(temp);
  infofiles::testbytes::Note note;
  note.text = std::string(300, 'x');

  // The windows begin and end at writes: the first ends at the first
  // write that makes kWindow notes, the last begins at the last write that
  // leaves kWindow notes or more.
  const int first_end = (kWindow + notes_per_write - 1) / notes_per_write * notes_per_write;
  const int last_begin = (kNotes - kWindow) / notes_per_write * notes_per_write;
  Figures f;
  double staged_bytes = 0;
  const Moment start = Now(staged_bytes);
  Moment last_start = start;
  const fs::path staged = temp / "600100.tovikx";  // the server's name for each note
  for (int i = 0; i < kNotes; ++i) {
    note.time1 = 1242190800 + i;
    note.time2 = 1242206100 + i % 3600;
    note.title = "note " + std::to_string(i);
    const infofiles::testbytes::ByteVec bytes = infofiles::testbytes::NoteBytes(note);
    infofiles::testbytes::WriteFileBytes(staged, bytes);
    staged_bytes += static_cast<double>(bytes.size());
    files.PlanInfoFiles(std::span(&staged, 1));
    const int planned = i + 1;
    if (planned % notes_per_write != 0 && planned != kNotes) continue;
    files.WritePlannedInfoFiles();
    if (planned == first_end) f.first = RateOf(first_end, start, Now(staged_bytes));
    if (planned == last_begin) last_start = Now(staged_bytes);
  }
  const Moment end = Now(staged_bytes);
  f.last = RateOf(kNotes - last_begin, last_start, end);
  f.total_seconds = std::chrono::duration<double>(end.wall - start.wall).count();
  const fs::path lst = info / "stkinfo" / "SH600100.lst";
  f.index_bytes = fs::file_size(lst);
  ExpectSize(lst, std::uintmax_t{128} * kNotes);
  if (with_ym)
    ExpectSize(ym / "Data" / "shase" / "Info1" / "600100.HID", 16 + std::uintmax_t{256} * kNotes);
  fs::remove_all(home);
  return f;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// The CPU rate of the first notes against the rate before the files were
// synced: the goal of a run of replies. A note the server's pace separates
// from the next waits out that pause (50 ms unless the server sets another)
// before the next comes; its rate is shown, the pause is what limits it.
std::string FirstRateVerdict(bool with_ym, int notes_per_write, double rate) {
  const double goal = with_ym ? kUnsyncedRateWithYm : kUnsyncedRate;
  char text[160];
  if (notes_per_write == 1) {
    std::snprintf(text, sizeof text, "a pause at the server's pace comes after each");
  } else {
    std::snprintf(text, sizeof text, "goal >= %.0f, the rate before the files were synced: %s",
                  goal, Verdict(rate >= goal));
  }
  return text;
}

void Print(bool with_ym, int notes_per_write, const Figures& f) {
  const double ratio = f.last.wall / f.first.wall;
  std::printf(
      "%s, written %s: %d notes for one stock in %.1f s (index %ju bytes at the end)\n"
      "  notes/s        first %d   last %d   last/first\n"
      "  wall time      %10.0f  %9.0f   %10.2f  (goal >= %.2f: %s)\n"
      "  CPU time       %10.0f  %9.0f   %10.2f\n"
      "  first %d in CPU time: %.0f notes/s (%s)\n"
      "  bytes per note: read first %.0f, last %.0f; written first %.0f, last %.0f\n",
      with_ym ? "info-mine + YM layout" : "info-mine alone",
      notes_per_write == 1 ? "each note alone" : "a run of replies at a time", kNotes,
      f.total_seconds, f.index_bytes, kWindow, kWindow, f.first.wall, f.last.wall, ratio,
      kRatioGoal, Verdict(ratio >= kRatioGoal), f.first.cpu, f.last.cpu, f.last.cpu / f.first.cpu,
      kWindow, f.first.cpu, FirstRateVerdict(with_ym, notes_per_write, f.first.cpu).c_str(),
      f.first.read_per_note, f.last.read_per_note, f.first.written_per_note,
      f.last.written_per_note);
  std::fflush(stdout);
}

}  // namespace

int main() {
  for (const int notes_per_write : {kNotesPerRun, 1}) {
    for (const bool with_ym : {false, true}) {
      Print(with_ym, notes_per_write, Run(with_ym, notes_per_write));
    }
  }
  return 0;
}
