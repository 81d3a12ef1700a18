// The common fixture of the InfoFiles tests: a home of its own with the
// registry store, an info root with its two folders, the data root's temp
// folder for staged notes, a fixed clock and scripted dialogs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "infofiles/info_files.h"
#include "infofiles/info_test_bytes.h"
#include "platform/dialogs.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace tovik::infofiles {

class InfoFilesFixture : public ::testing::Test {
 protected:
  InfoFilesFixture() { settings_.WriteSettingString(settings::kSSInfoPath, info_root_.string()); }

  // Builds the object under test (after the test has set up the registry)
  // and runs the start-up step that makes the two sub-folders.
  InfoFiles& Make() {
    InfoFilesOptions options;
    options.home = home_.path();
    options.data_root = data_root_;
    options.now = [this] { return now_; };
    options.shutting_down = [this] { return shutting_down_.load(); };
    options.ym_package_folder = [this] { return ym_folder_; };
    options.state_folder = state_folder_;
    options.dialogs = &dialogs_;
    options.title = [] { return std::string("Tovik"); };
    options.show_main_window = [this] { ++main_window_shown_; };
    options.fox_upkeep_needed = [this] { ++fox_upkeep_; };
    options.hints_changed = [this](const InfoHints& hints) { hints_seen_.push_back(hints); };
    files_ = std::make_unique<InfoFiles>(settings_, std::move(options));
    files_->PrepareInfoFolders();
    return *files_;
  }

  // Writes a note where the worker stages it and returns its path.
  std::filesystem::path Stage(const testbytes::ByteVec& bytes,
                              const std::string& name = "n.tovikx") {
    const auto path = data_root_ / "temp" / name;
    testbytes::WriteFileBytes(path, bytes);
    return path;
  }
  void Ingest(const testbytes::Note& note) {
    files_->DoInfoFile(Stage(testbytes::NoteBytes(note)));
  }

  std::filesystem::path Stk(const std::string& name) const { return info_root_ / "stkinfo" / name; }
  std::filesystem::path Day(const std::string& name) const { return info_root_ / "News" / name; }
  static testbytes::ByteVec Read(const std::filesystem::path& path) {
    return testbytes::ReadFileBytes(path);
  }

  tovik::testing::TempDir home_;
  settings::SettingsStore settings_{home_.path()};
  std::filesystem::path data_root_ = home_ / "data";
  std::filesystem::path info_root_ = home_ / "info";
  std::filesystem::path state_folder_ = home_ / "state";
  // 2009-05-13 10:30:00, local time taken as Beijing time.
  platform::DateTime now_ = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);
  std::atomic<bool> shutting_down_{false};
  std::string ym_folder_;
  platform::ScriptedDialogs dialogs_;
  int main_window_shown_ = 0;
  int fox_upkeep_ = 0;
  std::vector<InfoHints> hints_seen_;
  std::unique_ptr<InfoFiles> files_;
};

// Day numbers and Unix seconds used by the cases.
inline constexpr std::int32_t kDay20090512 = 39945;
inline constexpr std::int32_t kDay20090513 = 39946;
inline constexpr std::int32_t kUnix20090513 = 1242172800;  // 00:00:00, no zone shift

}  // namespace tovik::infofiles
