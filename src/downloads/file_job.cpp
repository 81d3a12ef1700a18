#include "downloads/file_job.h"

#include <stdexcept>
#include <utility>

#include "platform/log.h"

namespace tovik::downloads {

// Shared by the UI thread, the job's thread and the end it posts.
struct FileJob::Run {
  std::atomic<bool> cancelled{false};
  bool dropped = false;  // the UI thread's: the job is gone, nothing follows
};

FileJob::~FileJob() {
  if (current_) {
    current_->dropped = true;
    current_->cancelled = true;
  }
  if (thread_.joinable()) thread_.join();
}

void FileJob::Start(Work work) {
  if (Busy()) throw std::logic_error("a file job runs already");
  // The last work's thread has posted its end, which has run: it is
  // ending, if it has not ended.
  if (thread_.joinable()) thread_.join();
  auto run = std::make_shared<Run>();
  current_ = run;
  thread_ = std::thread([this, run, work = std::move(work)] {
    std::function<void()> then;
    try {
      then = work(run->cancelled);
    } catch (...) {
      platform::LogCaught("downloads", "the file work after a download");
    }
    loop_.Post([this, run, then = std::move(then)] {
      if (run->dropped) return;
      current_.reset();
      if (then) then();
    });
  });
}

void FileJob::Cancel() {
  if (current_) current_->cancelled = true;
}

}  // namespace tovik::downloads
