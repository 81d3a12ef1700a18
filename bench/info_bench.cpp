// Info-mine ingestion speed: 100,000 notes for one stock, each staged as the
// worker stages it, handed to the filing one note a call (as the session
// worker hands them over: a pushed-file reply carries one note) and
// kNotesPerCall notes a call (DoInfoFiles, which syncs each text file once a
// call). Each note's duplicate check must not cost more as the stock's index
// grows; the rate is reported over the first and the last 1,000 notes, and
// their ratio (the goal is at least 0.8 in wall time). Each hand-over runs
// twice: the info-mine files alone, and with the YM package known (which adds
// a check of the ".HID" file and the Info1/Info2 appends). Rates are given
// in wall time and in the process's CPU time, with the first 1,000 notes'
// CPU rate against the rate the filing had before its files were synced;
// and the bytes read and written per note by read and write calls (the page
// cache's too, the staging of the notes left out). The CPU figures and the
// byte counts hold on a machine that other work shares.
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
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"

namespace {

using namespace tovik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNotes = 100'000;
constexpr int kWindow = 1'000;
constexpr int kNotesPerCall = 20;
// The windows hold whole calls.
static_assert(kWindow % kNotesPerCall == 0 && kNotes % kNotesPerCall == 0);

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

Rates RateOfWindow(const Moment& from, const Moment& to) {
  return {kWindow / std::chrono::duration<double>(to.wall - from.wall).count(),
          kWindow / (to.cpu - from.cpu), (to.io.read - from.io.read) / kWindow,
          (to.io.written - from.io.written - (to.staged - from.staged)) / kWindow};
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

Figures Run(bool with_ym, int notes_per_call) {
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

  Figures f;
  double staged_bytes = 0;
  std::vector<fs::path> call;
  const Moment start = Now(staged_bytes);
  Moment window_start = start;
  for (int i = 0; i < kNotes; ++i) {
    if (i == kNotes - kWindow) window_start = Now(staged_bytes);
    note.time1 = 1242190800 + i;
    note.time2 = 1242206100 + i % 3600;
    note.title = "note " + std::to_string(i);
    // The notes of one call under names of their own, as the server names them.
    const fs::path staged = temp / ("600100-" + std::to_string(call.size()) + ".tovikx");
    const infofiles::testbytes::ByteVec bytes = infofiles::testbytes::NoteBytes(note);
    infofiles::testbytes::WriteFileBytes(staged, bytes);
    staged_bytes += static_cast<double>(bytes.size());
    call.push_back(staged);
    if (static_cast<int>(call.size()) == notes_per_call) {
      files.DoInfoFiles(call);
      call.clear();
    }
    if (i == kWindow - 1) f.first = RateOfWindow(start, Now(staged_bytes));
  }
  const Moment end = Now(staged_bytes);
  f.last = RateOfWindow(window_start, end);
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

void Print(bool with_ym, int notes_per_call, const Figures& f) {
  const double ratio = f.last.wall / f.first.wall;
  const double rate_goal = with_ym ? kUnsyncedRateWithYm : kUnsyncedRate;
  std::printf(
      "%s, %d note%s a call: %d notes for one stock in %.1f s (index %ju bytes at the end)\n"
      "  notes/s        first %d   last %d   last/first\n"
      "  wall time      %10.0f  %9.0f   %10.2f  (goal >= %.2f: %s)\n"
      "  CPU time       %10.0f  %9.0f   %10.2f\n"
      "  first %d in CPU time: %.0f notes/s (goal >= %.0f, the rate before the files were "
      "synced: %s)\n"
      "  bytes per note: read first %.0f, last %.0f; written first %.0f, last %.0f\n",
      with_ym ? "info-mine + YM layout" : "info-mine alone", notes_per_call,
      notes_per_call == 1 ? "" : "s", kNotes, f.total_seconds, f.index_bytes, kWindow, kWindow,
      f.first.wall, f.last.wall, ratio, kRatioGoal, Verdict(ratio >= kRatioGoal), f.first.cpu,
      f.last.cpu, f.last.cpu / f.first.cpu, kWindow, f.first.cpu, rate_goal,
      Verdict(f.first.cpu >= rate_goal), f.first.read_per_note, f.last.read_per_note,
      f.first.written_per_note, f.last.written_per_note);
  std::fflush(stdout);
}

}  // namespace

int main() {
  for (const int notes_per_call : {1, kNotesPerCall}) {
    for (const bool with_ym : {false, true}) {
      Print(with_ym, notes_per_call, Run(with_ym, notes_per_call));
    }
  }
  return 0;
}
