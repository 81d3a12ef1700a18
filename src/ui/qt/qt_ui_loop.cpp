#include "ui/qt/qt_ui_loop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/loop_timer.h"

namespace tovik::qt {
namespace {

// Waits shorter than this keep millisecond accuracy. Longer ones may be
// shifted by Qt by a few percent so that wake-ups are shared; a wake-up
// that comes early is caught and waited out, so a timer never fires before
// it is due.
constexpr std::uint64_t kCoarseFromMs = 1000;

// One event per posted piece of work; the work itself waits in the loop's
// queue, so that closing the loop can drop it under one lock.
QEvent::Type RunPostedEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

int ClampedToInt(std::uint64_t ms) {
  return static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX));
}

// Qt's event loop must not be unwound by an exception: it is reported and the
// loop goes on with its next event.
void RunReportingErrors(const char* what, const std::function<void()>& work) {
  try {
    if (work) work();
  } catch (...) {
    tovik::platform::LogCaught("ui", what);
  }
}

}  // namespace

class QtUiLoop::Receiver final : public QObject {
 public:
  explicit Receiver(QtUiLoop& loop) : loop_(loop) {}

 protected:
  void customEvent(QEvent* event) override {
    if (event->type() == RunPostedEventType()) loop_.RunNextPosted();
  }
  void timerEvent(QTimerEvent* event) override { loop_.OnQtTimer(event->timerId()); }

 private:
  QtUiLoop& loop_;
};

// Each arming is a Qt timer started for the time left until due and stopped
// when it goes off, so that the loop decides every re-arm itself.
class QtUiLoop::QtTimer final : public platform::LoopTimer {
 public:
  QtTimer(QtUiLoop& loop, std::uint64_t id, std::uint32_t interval_ms, bool enabled,
          std::function<void()> handler)
      : LoopTimer(id, interval_ms, enabled, std::move(handler)), loop_(&loop) {
    RestartCountdown();
  }
  ~QtTimer() override {
    if (loop_ == nullptr) return;
    StopQtTimer();
    loop_->Unregister(this);
  }

  void LoseLoop() {
    StopQtTimer();
    loop_ = nullptr;
    Detach();
  }

 private:
  friend class QtUiLoop;

  std::uint64_t NowMs() const override { return loop_->UptimeMs(); }
  void OnScheduleChanged() override { StartQtTimerForDue(); }

  // Stopped when not armed. While the handler runs, a Qt timer that goes off
  // is ignored; the loop starts it again when the handler returns.
  void StartQtTimerForDue() {
    StopQtTimer();
    if (!Armed()) return;
    const std::uint64_t now_ms = loop_->UptimeMs();
    qt_timer_id_ = loop_->StartQtTimer(due_ms() > now_ms ? due_ms() - now_ms : 0);
  }

  void StopQtTimer() {
    if (loop_ != nullptr && qt_timer_id_ != 0) loop_->StopQtTimer(qt_timer_id_);
    qt_timer_id_ = 0;
  }

  QtUiLoop* loop_;       // null once the loop is gone
  int qt_timer_id_ = 0;  // 0 when no Qt timer runs
};

QtUiLoop::QtUiLoop(QCoreApplication& app)
    : ui_thread_(std::this_thread::get_id()), receiver_(std::make_unique<Receiver>(*this)) {
  if (app.thread() != QThread::currentThread()) {
    throw std::logic_error("QtUiLoop must be made on the application's thread");
  }
  QObject::connect(&app, &QCoreApplication::aboutToQuit, receiver_.get(), [this] { Close(); });
  QObject::connect(&app, &QObject::destroyed, receiver_.get(), [this] { Close(); });
}

QtUiLoop::~QtUiLoop() {
  for (QtTimer* timer : timers_) timer->LoseLoop();
  Close();
}

void QtUiLoop::Post(std::function<void()> work) {
  {
    platform::MutexLock lock(posted_mutex_);
    // Dropped outside the lock: a waiting Call's work releases its caller
    // as it is destroyed.
    if (closed_) return;
    posted_.push_back(std::move(work));
  }
  QCoreApplication::postEvent(receiver_.get(), new QEvent(RunPostedEventType()));
}

void QtUiLoop::Call(std::function<void()> work) {
  if (OnUiThread()) {
    work();
    return;
  }
  CallThroughPost(std::move(work));
}

void QtUiLoop::Pump(std::uint32_t ms) {
  CheckUiThread("Pump");
  if (QCoreApplication::instance() == nullptr) {
    // No event loop is left, and posted work is dropped: there is only the
    // wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  QEventLoop waiting;
  QTimer::singleShot(ClampedToInt(ms), Qt::PreciseTimer, &waiting, &QEventLoop::quit);
  waiting.exec();
}

std::uint64_t QtUiLoop::UptimeMs() const {
  const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

std::unique_ptr<platform::Timer> QtUiLoop::CreateTimer(std::uint32_t interval_ms, bool enabled,
                                                       std::function<void()> handler) {
  CheckUiThread("CreateTimer");
  auto timer =
      std::make_unique<QtTimer>(*this, next_timer_id_++, interval_ms, enabled, std::move(handler));
  timers_.push_back(timer.get());
  return timer;
}

bool QtUiLoop::OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

void QtUiLoop::CheckUiThread(const char* what) const {
  if (!OnUiThread()) {
    throw std::logic_error(std::string("QtUiLoop::") + what + " called off the UI thread");
  }
}

void QtUiLoop::Close() {
  std::deque<std::function<void()>> unrun;
  {
    platform::MutexLock lock(posted_mutex_);
    closed_ = true;
    unrun.swap(posted_);
  }
  // Destroying the unrun work here releases any worker waiting in Call.
}

void QtUiLoop::RunNextPosted() {
  std::function<void()> work;
  {
    platform::MutexLock lock(posted_mutex_);
    // Empty when the loop closed after the event was posted.
    if (posted_.empty()) return;
    work = std::move(posted_.front());
    posted_.pop_front();
  }
  RunReportingErrors("posted work", work);
}

int QtUiLoop::StartQtTimer(std::uint64_t wait_ms) {
  const Qt::TimerType type = wait_ms < kCoarseFromMs ? Qt::PreciseTimer : Qt::CoarseTimer;
  return receiver_->startTimer(ClampedToInt(wait_ms), type);
}

void QtUiLoop::StopQtTimer(int qt_timer_id) { receiver_->killTimer(qt_timer_id); }

void QtUiLoop::OnQtTimer(int qt_timer_id) {
  const auto found = std::find_if(timers_.begin(), timers_.end(), [&](const QtTimer* timer) {
    return timer->qt_timer_id_ == qt_timer_id;
  });
  if (found == timers_.end()) {
    // Owned by no timer: a repeating Qt timer left running would spin.
    StopQtTimer(qt_timer_id);
    return;
  }
  QtTimer& timer = **found;
  timer.StopQtTimer();
  if (timer.running()) return;
  if (UptimeMs() < timer.due_ms()) {
    timer.StartQtTimerForDue();
    return;
  }
  Fire(timer);
}

void QtUiLoop::Fire(QtTimer& timer) {
  const std::uint64_t timer_id = timer.id();
  const platform::LoopTimer::Firing firing = timer.BeginFiring();
  RunReportingErrors("timer handler", *firing.handler);
  // The handler may have destroyed its own timer (and a new one may sit at
  // the same address), hence the id. Settling the firing starts the next
  // Qt timer.
  if (IsRegistered(&timer, timer_id)) timer.EndFiring(firing);
}

bool QtUiLoop::IsRegistered(const QtTimer* timer, std::uint64_t timer_id) const {
  return std::any_of(timers_.begin(), timers_.end(), [&](const QtTimer* registered) {
    return registered == timer && registered->id() == timer_id;
  });
}

void QtUiLoop::Unregister(const QtTimer* timer) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
}

}  // namespace tovik::qt
