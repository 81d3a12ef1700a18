// Info-mine ingestion speed: 100,000 notes for one stock through DoInfoFile,
// each staged as the worker stages it. Each note's duplicate check must not
// cost more as the stock's index grows; the rate is reported over the first
// and the last 1,000 notes, and their ratio (the goal is at least 0.8).
// Run twice: the info-mine files alone, and with the YM package known (which adds a
// check of the ".HID" file and the Info1/Info2 appends). Rates are given in
// wall time and in the process's CPU time, and the bytes read per note
// (read calls, the page cache's too); the last two hold on a machine that
// other work shares.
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

// The bytes the process has had from read calls ("rchar" of /proc/self/io).
double BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string name;
  double value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// Seconds of wall time and of the process's CPU time, and the bytes read.
struct Moment {
  Clock::time_point wall;
  double cpu = 0;
  double read = 0;
};

Moment Now() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return {Clock::now(), static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9,
          BytesRead()};
}

struct Rates {
  double wall = 0;  // notes per second
  double cpu = 0;
  double read_per_note = 0;  // bytes
};

Rates RateOfWindow(const Moment& from, const Moment& to) {
  return {kWindow / std::chrono::duration<double>(to.wall - from.wall).count(),
          kWindow / (to.cpu - from.cpu), (to.read - from.read) / kWindow};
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

Figures Run(bool with_ym) {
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

  const fs::path staged = home / "data" / "temp" / "600100.tovikx";
  fs::create_directories(staged.parent_path());
  infofiles::testbytes::Note note;
  note.text = std::string(300, 'x');

  Figures f;
  const Moment start = Now();
  Moment window_start = start;
  for (int i = 0; i < kNotes; ++i) {
    if (i == kNotes - kWindow) window_start = Now();
    note.time1 = 1242190800 + i;
    note.time2 = 1242206100 + i % 3600;
    note.title = "note " + std::to_string(i);
    infofiles::testbytes::WriteFileBytes(staged, infofiles::testbytes::NoteBytes(note));
    files.DoInfoFile(staged);
    if (i == kWindow - 1) f.first = RateOfWindow(start, Now());
  }
  const Moment end = Now();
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

}  // namespace

int main() {
  for (const bool with_ym : {false, true}) {
    const Figures f = Run(with_ym);
    std::printf(
        "%-22s %d notes for one stock in %.1f s (index %ju bytes at the end); notes/s over "
        "the first and the last %d:\n"
        "  wall time: first %.0f, last %.0f, last/first %.2f\n"
        "  CPU time:  first %.0f, last %.0f, last/first %.2f\n"
        "  bytes read per note: first %.0f, last %.0f\n",
        with_ym ? "info-mine + YM layout:" : "info-mine alone:", kNotes, f.total_seconds,
        f.index_bytes, kWindow, f.first.wall, f.last.wall, f.last.wall / f.first.wall, f.first.cpu,
        f.last.cpu, f.last.cpu / f.first.cpu, f.first.read_per_note, f.last.read_per_note);
    std::fflush(stdout);
  }
  return 0;
}
