// The file work that follows a download (copying a saved file into the
// packages, checking an installer's signature) runs here, on a thread of its
// own, so that the window never waits on the disk for hundreds of megabytes.
// What the work finds is handed back to the UI loop, where the dialogs and
// the settings are.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ui_loop.h"

namespace tovik::downloads {

// One piece of work at a time. Every method is for the UI thread of the loop.
class FileJob {
 public:
  // The work runs on the job's thread and looks at `cancelled` between its
  // steps to end early; it returns what is to follow on the UI thread
  // (empty for nothing).
  using Work = std::function<std::function<void()>(const std::atomic<bool>& cancelled)>;

  explicit FileJob(platform::UiLoop& loop) : loop_(loop) {}
  // Cancels the running work and joins its thread: nothing of it runs after.
  ~FileJob();
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;

  // std::logic_error while Busy(). What the work raises is logged, and
  // nothing follows.
  void Start(Work work);
  // Asks the running work to end early. What it returns still follows, so
  // that the owner, which knows why it cancelled, can tidy up.
  void Cancel();
  // From Start until what follows the work has run.
  bool Busy() const { return current_ != nullptr; }

 private:
  struct Run;

  platform::UiLoop& loop_;
  std::shared_ptr<Run> current_;
  std::thread thread_;
};

}  // namespace tovik::downloads
