#include "platform/window_bus.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/manual_ui_loop.h"
#include "support/child_processes.h"
#include "support/raw_window.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should happen promptly before it
// calls it a failure; generous for sanitizer builds.
constexpr std::chrono::milliseconds kPatience = 30s;
// A time-out no operation reaches on a busy machine unless it waits for it:
// an operation that must not wait takes less than half of it.
constexpr std::chrono::milliseconds kLongTimeOut = 60s;

void RunInline(const std::function<void()>& work) { work(); }

// Opens once; every wait on it is bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitOpen(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

struct Received {
  std::uint32_t message = 0;
  std::uint32_t wparam = 0;
  std::uint32_t lparam = 0;
  std::uint32_t dw_data = 0;
  std::vector<std::uint8_t> data;
  std::thread::id thread;
};

// Keeps a copy of every message a window handled.
class Inbox {
 public:
  void Add(const WindowMessage& m) {
    std::lock_guard lock(mutex_);
    received_.push_back({m.message, m.wparam, m.lparam, m.dw_data,
                         std::vector<std::uint8_t>(m.data.begin(), m.data.end()),
                         std::this_thread::get_id()});
    changed_.notify_all();
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return received_.size() >= count; });
  }
  std::vector<Received> Snapshot() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  std::vector<std::uint32_t> Wparams() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> wparams;
    for (const Received& r : received_) wparams.push_back(r.wparam);
    return wparams;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

WindowMessage Message(std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam = 0,
                      std::uint32_t dw_data = 0, std::span<const std::uint8_t> data = {}) {
  WindowMessage m;
  m.message = message;
  m.wparam = wparam;
  m.lparam = lparam;
  m.dw_data = dw_data;
  m.data = data;
  return m;
}

std::string EndpointName(WindowHandle handle) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "w-%08x", handle);
  return text.data();
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---------------------------------------------------------------------------
// The frame layout of README.md, spelled out independently of the bus, for
// the raw-socket tests.

using RawHeader = std::array<std::uint8_t, 32>;

void PutLe32(RawHeader& h, std::size_t at, std::uint32_t v) {
  h[at] = static_cast<std::uint8_t>(v);
  h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  h[at + 2] = static_cast<std::uint8_t>(v >> 16);
  h[at + 3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetLe32(const RawHeader& h, std::size_t at) {
  return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
         static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
}

RawHeader RawFrame(std::uint8_t kind, std::uint32_t message, std::uint32_t wparam,
                   std::uint32_t cb_data) {
  RawHeader h{};
  h[0] = 'T';
  h[1] = 'V';
  h[2] = 'B';
  h[3] = 'K';
  h[4] = kind;
  PutLe32(h, 8, 0x01020304);  // from
  PutLe32(h, 12, message);
  PutLe32(h, 16, wparam);
  PutLe32(h, 20, 0x0A0B0C0D);  // lparam
  PutLe32(h, 24, 0x3F001234);  // dw_data
  PutLe32(h, 28, cb_data);
  return h;
}

// A plain client socket on an endpoint; -1 when it does not connect.
int RawConnect(const std::filesystem::path& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool RawWrite(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to size bytes, waiting at most limit in all; the count read (less
// than size when the peer closed or time ran out).
std::size_t RawRead(int fd, std::uint8_t* into, std::size_t size,
                    std::chrono::milliseconds limit = kPatience) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::size_t got = 0;
  while (got < size && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Whether the peer closes the connection (rather than staying silent) within
// the patience.
bool PeerCloses(int fd) {
  std::array<std::uint8_t, 64> ignored{};
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, ignored.data(), ignored.size(), 0);
    if (n <= 0) return true;
  }
  return false;
}

// Waits until the thread numbered `thread` (once it is set) sleeps in a
// futex wait: blocked on a lock or condition, as a closer waiting for a
// handler is. False when it does not within the patience.
bool WaitUntilBlocked(const std::atomic<pid_t>& thread) {
  const Clock::time_point deadline = Clock::now() + 6 * kPatience;
  while (Clock::now() < deadline) {
    if (const pid_t tid = thread.load(); tid != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
      long number = -1;
      if (in >> number && number == SYS_futex) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// ---------------------------------------------------------------------------

// Two buses on one runtime folder stand for two processes: the receiver owns
// the windows under test, the sender talks to them.
class WindowBusTest : public ::testing::Test {
 protected:
  std::filesystem::path Endpoint(WindowHandle handle) const {
    return runtime_ / EndpointName(handle);
  }

  testing::TempDir dir_;
  const std::filesystem::path runtime_ = dir_.path() / "run";
  // Handlers run on the receiving threads: no window has an owner thread,
  // so a send from this thread never runs the receiver's handlers itself.
  WindowBus receiver_{runtime_, Dispatcher{}};
  WindowBus sender_{runtime_, Dispatcher{}};
};

// A window marked slow fails at once until its late reply has come; this
// sends until it has (or the patience ends).
SendOutcome SendOnceAnswered(WindowBus& bus, WindowHandle to, const WindowMessage& message) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  for (;;) {
    const SendOutcome outcome = bus.Send(to, message);
    if (outcome.status != SendStatus::kSlow || Clock::now() > deadline) return outcome;
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(WindowBusTest, MakesItsRuntimeFolderPrivate) {
  struct stat info {};
  ASSERT_EQ(::stat(runtime_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(WindowBusTest, SendReturnsTheHandlersResultAndCarriesTheMessage) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return static_cast<std::int32_t>(m.lparam);
  });
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(std::filesystem::exists(Endpoint(window)));

  const std::int32_t kResults[] = {0, 1, -1, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()};
  for (const std::int32_t expected : kResults) {
    SCOPED_TRACE(expected);
    const auto lparam = static_cast<std::uint32_t>(expected);
    EXPECT_EQ(sender_.SendMessage(window, Message(0x113C, 8000, lparam, 77)), expected);
  }
  const std::vector<Received> got = inbox.Snapshot();
  ASSERT_EQ(got.size(), std::size(kResults));
  EXPECT_EQ(got[0].message, 0x113Cu);
  EXPECT_EQ(got[0].wparam, 8000u);
  EXPECT_EQ(got[0].dw_data, 77u);
  EXPECT_TRUE(got[0].data.empty());
}

TEST_F(WindowBusTest, CopyDataArrivesIntactWhateverItsSize) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return static_cast<std::int32_t>(m.data.size());
  });
  // One connection, sizes up and down, so that a reused receive buffer must
  // never leak bytes of an earlier, larger frame.
  const std::size_t kSizes[] = {975, WindowBus::kMaxDataBytes, 0, 1, 550'004, 228};
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const std::vector<std::uint8_t> sent = Pattern(kSizes[i], static_cast<std::uint32_t>(i));
    const auto result =
        sender_.SendMessage(window, Message(WM_COPYDATA, 3000, 0, 0x3F001234, sent));
    EXPECT_EQ(result, static_cast<std::int32_t>(sent.size()));
    const std::vector<Received> got = inbox.Snapshot();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got.back().dw_data, 0x3F001234u);
    EXPECT_TRUE(got.back().data == sent) << "the copied bytes differ";
  }
}

TEST_F(WindowBusTest, PostReturnsWhileTheHandlerIsStillBusy) {
  Gate entered;
  Gate release;
  std::atomic<int> finished{0};
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    entered.Open();
    release.WaitOpen();
    ++finished;
    inbox.Add(m);  // last: once all are in, no handler touches this test's objects
    return 0;
  });

  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(sender_.PostMessage(window, Message(0x113C, i)));
  }
  // Had a post waited for its handler, the handler would have given up on
  // the gate by now.
  EXPECT_EQ(finished.load(), 0);
  ASSERT_TRUE(entered.WaitOpen());
  release.Open();
  ASSERT_TRUE(inbox.WaitForCount(3));
  EXPECT_EQ(inbox.Wparams(), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST_F(WindowBusTest, FramesOnOneConnectionAreHandledInOrder) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return 0;
  });
  const std::vector<std::uint8_t> block = Pattern(4096, 1);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const WindowMessage m = Message(WM_COPYDATA, i, 0, 0, std::span(block).first(i * 50));
    if (i % 4 == 3) {
      ASSERT_TRUE(sender_.SendMessage(window, m).has_value());
    } else {
      ASSERT_TRUE(sender_.PostMessage(window, m));
    }
    expected.push_back(i);
  }
  // The last frame was a send: its reply came after everything before it.
  EXPECT_EQ(inbox.Wparams(), expected);
}

TEST_F(WindowBusTest, FindWindowNamesTheLiveWindowOfAClass) {
  const auto answer = [](const WindowMessage&) { return 0; };
  const WindowHandle first = receiver_.CreateWindow("TForm_TovikMain", answer);
  EXPECT_EQ(sender_.FindWindow("TForm_TovikMain"), first);
  EXPECT_EQ(receiver_.FindWindow("TForm_TovikMain"), first);
  EXPECT_TRUE(sender_.IsWindow(first));
  EXPECT_EQ(sender_.FindWindow("TForm_Other"), 0u);

  // The newest window of a class is the one found; the older one going
  // leaves the registration alone.
  const WindowHandle second = sender_.CreateWindow("TForm_TovikMain", answer);
  EXPECT_EQ(receiver_.FindWindow("TForm_TovikMain"), second);
  receiver_.DestroyWindow(first);
  EXPECT_FALSE(sender_.IsWindow(first));
  EXPECT_EQ(receiver_.FindWindow("TForm_TovikMain"), second);

  sender_.DestroyWindow(second);
  EXPECT_EQ(receiver_.FindWindow("TForm_TovikMain"), 0u);
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "class-TForm_TovikMain"));
  EXPECT_FALSE(std::filesystem::exists(Endpoint(second)));
}

// A socket file left behind by a process that died without cleaning up.
void MakeStaleEndpoint(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(WindowBusTest, FindWindowIgnoresStaleAndMalformedRegistrations) {
  constexpr WindowHandle kStale = 0x5eed0001;
  MakeStaleEndpoint(Endpoint(kStale));
  EXPECT_FALSE(sender_.IsWindow(kStale));

  struct Case {
    const char* content;
    const char* why;
  };
  const Case kCases[] = {
      {"1592590337", "names a stale endpoint (0x5eed0001)"},
      {"305419896", "names a window that has no endpoint"},
      {"", "empty"},
      {"0", "the null handle"},
      {"4294967296", "beyond 32 bits"},
      {"-12", "signed"},
      {"12 34", "not one number"},
      {"abc", "not digits"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::ofstream(runtime_ / "class-Stale") << c.content;
    EXPECT_EQ(sender_.FindWindow("Stale"), 0u);
  }
}

TEST_F(WindowBusTest, ClassNamesOutsideTheSafeLettersAreRefused) {
  const auto answer = [](const WindowMessage&) { return 0; };
  const std::string kBad[] = {
      "a/b", "../x", "a b", "caf\xc3\xa9", std::string("a\0b", 3), std::string(201, 'x')};
  for (const std::string& name : kBad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(receiver_.CreateWindow(name, answer), std::invalid_argument);
    EXPECT_EQ(sender_.FindWindow(name), 0u);
  }
  EXPECT_NE(receiver_.CreateWindow(std::string(200, 'x'), answer), 0u);
  EXPECT_NE(receiver_.CreateWindow("Tovik.Engine-2_0", answer), 0u);
}

TEST_F(WindowBusTest, SendToAVanishedWindowFailsAtOnce) {
  enum class Vanish { kWindowDestroyed, kBusDestroyed, kNeverExisted, kNullHandle };
  for (const Vanish how : {Vanish::kWindowDestroyed, Vanish::kBusDestroyed, Vanish::kNeverExisted,
                           Vanish::kNullHandle}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto owner = std::make_unique<WindowBus>(runtime_, RunInline);
    WindowHandle window = owner->CreateWindow("", [](const WindowMessage&) { return 5; });
    // An open, used connection, so that the failure must be noticed on it.
    ASSERT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 1000)), 5);
    switch (how) {
      case Vanish::kWindowDestroyed: owner->DestroyWindow(window); break;
      case Vanish::kBusDestroyed: owner.reset(); break;
      case Vanish::kNeverExisted: window ^= 0x00100001; break;
      case Vanish::kNullHandle: window = 0; break;
    }
    // A long time-out, of which failing at once takes well under half.
    sender_.SetSendTimeout(kLongTimeOut);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(sender_.Send(window, Message(WM_COPYDATA, 3000)).status, SendStatus::kGone);
    EXPECT_FALSE(sender_.PostMessage(window, Message(0x113C, 8000)));
    EXPECT_LT(Since(start), kLongTimeOut / 2);
  }
}

TEST_F(WindowBusTest, AHungHandlerCostsTheSenderOnlyTheTimeOut) {
  Gate release;
  std::atomic<int> hung_calls{0};
  Inbox finished;
  const WindowHandle hung = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    ++hung_calls;
    release.WaitOpen();
    finished.Add(m);  // last: once all are in, no handler touches this test's objects
    return 1;
  });
  const WindowHandle healthy = receiver_.CreateWindow("", [](const WindowMessage&) { return 2; });
  sender_.SetSendTimeout(200ms);

  // The handler stays hung until released: only the time-out ends the wait.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(sender_.Send(hung, Message(WM_COPYDATA, 3000)).status, SendStatus::kTimedOut);
  EXPECT_GE(Since(start), 200ms);
  EXPECT_EQ(hung_calls.load(), 1);

  EXPECT_EQ(sender_.SendMessage(healthy, Message(WM_COPYDATA, 3000)), 2);
  // Marked slow: the next message fails at once, without reaching it (a
  // wait would end in kTimedOut, not kSlow).
  EXPECT_EQ(sender_.Send(hung, Message(WM_COPYDATA, 3000)).status, SendStatus::kSlow);
  EXPECT_FALSE(sender_.PostMessage(hung, Message(0x113C, 8000)));
  EXPECT_EQ(hung_calls.load(), 1);
  release.Open();
  // Once its late reply has come, the window is served again.
  sender_.SetSendTimeout(kPatience);
  const SendOutcome answered = SendOnceAnswered(sender_, hung, Message(WM_COPYDATA, 3000));
  EXPECT_EQ(answered.status, SendStatus::kAnswered);
  EXPECT_EQ(answered.result, 1);
  EXPECT_TRUE(finished.WaitForCount(2));
}

// Each handler waits until all three are inside their handlers: only a
// sender that writes every frame before it awaits a reply gets answers.
TEST_F(WindowBusTest, SendEachWakesEveryWindowBeforeAwaitingAnyReply) {
  constexpr int kWindows = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  std::vector<WindowHandle> windows;
  for (int i = 0; i < kWindows; ++i) {
    windows.push_back(receiver_.CreateWindow("", [&, i](const WindowMessage&) {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      const bool all_in = changed.wait_for(lock, kPatience, [&] { return inside >= kWindows; });
      return all_in ? 10 + i : -1;
    }));
  }
  const std::vector<SendOutcome> outcomes = sender_.SendEach(windows, Message(WM_COPYDATA, 3000));
  ASSERT_EQ(outcomes.size(), windows.size());
  for (int i = 0; i < kWindows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].status, SendStatus::kAnswered);
    EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].result, 10 + i);
  }
}

TEST_F(WindowBusTest, DataBeyondTheLimitIsRefusedBeforeAnythingIsWritten) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return 9;
  });
  const std::vector<std::uint8_t> too_long(WindowBus::kMaxDataBytes + 1, 0xAB);
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 3000, 0, 0, too_long)), std::nullopt);
  EXPECT_FALSE(sender_.PostMessage(window, Message(WM_COPYDATA, 3000, 0, 0, too_long)));
  EXPECT_EQ(receiver_.SendMessage(window, Message(WM_COPYDATA, 3000, 0, 0, too_long)),
            std::nullopt);
  // The connection is untouched: the next send goes through on it.
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 1000)), 9);
  EXPECT_EQ(inbox.Count(), 1u);
}

TEST_F(WindowBusTest, RawFrameFollowsTheDocumentedLayout) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return -2;
  });
  const int fd = RawConnect(Endpoint(window));
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> data = Pattern(300, 7);
  const RawHeader post = RawFrame(2, 0x113C, 8000, 0);
  const RawHeader send = RawFrame(1, WM_COPYDATA, 3000, static_cast<std::uint32_t>(data.size()));
  ASSERT_TRUE(RawWrite(fd, post.data(), post.size()));
  ASSERT_TRUE(RawWrite(fd, send.data(), send.size()));
  ASSERT_TRUE(RawWrite(fd, data.data(), data.size()));

  RawHeader reply{};
  ASSERT_EQ(RawRead(fd, reply.data(), reply.size()), reply.size());
  ::close(fd);
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "TVBK");
  EXPECT_EQ(reply[4], 3);
  EXPECT_EQ(reply[5] | reply[6] | reply[7], 0);
  EXPECT_EQ(GetLe32(reply, 8), window);
  EXPECT_EQ(GetLe32(reply, 12), WM_COPYDATA);
  EXPECT_EQ(GetLe32(reply, 16), 3000u);
  EXPECT_EQ(GetLe32(reply, 20), 0x0A0B0C0Du);
  EXPECT_EQ(static_cast<std::int32_t>(GetLe32(reply, 24)), -2);
  EXPECT_EQ(GetLe32(reply, 28), 0u);

  const std::vector<Received> got = inbox.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, 0x113Cu);
  EXPECT_EQ(got[0].wparam, 8000u);
  EXPECT_EQ(got[1].lparam, 0x0A0B0C0Du);
  EXPECT_EQ(got[1].dw_data, 0x3F001234u);
  EXPECT_TRUE(got[1].data == data);
}

TEST_F(WindowBusTest, AMalformedFrameClosesItsConnectionUnhandled) {
  std::atomic<int> calls{0};
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage&) {
    ++calls;
    return 0;
  });
  struct Case {
    const char* why;
    std::size_t at;
    std::uint8_t value;
  };
  const Case kCases[] = {
      {"other magic", 0, 'X'},     {"kind 0", 4, 0},
      {"a reply", 4, 3},           {"unknown kind", 4, 9},
      {"reserved byte set", 6, 1}, {"more data than allowed", 31, 0x01},  // cb_data 0x01000000
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const int fd = RawConnect(Endpoint(window));
    ASSERT_GE(fd, 0);
    RawHeader frame = RawFrame(1, WM_COPYDATA, 3000, 0);
    frame[c.at] = c.value;
    ASSERT_TRUE(RawWrite(fd, frame.data(), frame.size()));
    EXPECT_TRUE(PeerCloses(fd));
    ::close(fd);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 1000)), 0);
}

// Run in a forked child: becomes nobody, sends a frame straight to the
// endpoint, and tells by its exit code what came back. Only system calls
// here, since the parent has threads.
enum ChildOutcome { kRefused = 0, kAnswered = 1, kNoConnection = 2, kCannotBecomeNobody = 3 };

int SendAsNobody(const char* endpoint, const RawHeader& frame) {
  constexpr uid_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return kCannotBecomeNobody;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return kNoConnection;
  }
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return kRefused;
  }
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 10000) <= 0) return kAnswered;  // silence is no refusal either
  std::uint8_t byte = 0;
  return ::recv(fd, &byte, 1, 0) == 1 ? kAnswered : kRefused;
}

TEST_F(WindowBusTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> calls{0};
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage&) {
    ++calls;
    return 0;
  });
  // Open the folder and the endpoint to everyone, so that only the bus's own
  // check of the peer's user stands in the way.
  const std::string endpoint = Endpoint(window).string();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(endpoint.c_str(), 0777), 0);
  const RawHeader frame = RawFrame(1, WM_COPYDATA, 3000, 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(SendAsNobody(endpoint.c_str(), frame));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kRefused);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WindowBusTest, TwoThreadsSendingToOneWindowEachGetTheirOwnReplies) {
  Gate both_started;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    if (m.wparam == 0) both_started.WaitOpen();  // holds the first send until the other begins
    return static_cast<std::int32_t>(m.wparam) * 3 + 1;
  });
  constexpr std::uint32_t kSends = 200;
  std::atomic<std::uint32_t> wrong{0};
  const auto sending = [&](std::uint32_t base) {
    for (std::uint32_t i = 0; i < kSends; ++i) {
      if (base != 0 && i == 0) both_started.Open();
      const std::uint32_t wparam = base + i;
      const auto result = sender_.SendMessage(window, Message(WM_COPYDATA, wparam));
      if (result != static_cast<std::int32_t>(wparam) * 3 + 1) ++wrong;
    }
  };
  std::thread worker(sending, 0);
  std::thread ui(sending, 100'000);
  worker.join();
  ui.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST_F(WindowBusTest, AHandlerThatThrowsGivesTheSenderNothingAndTheWindowGoesOn) {
  const WindowHandle window =
      receiver_.CreateWindow("", [](const WindowMessage& m) -> std::int32_t {
        if (m.wparam == 1) throw std::runtime_error("handler failed");
        return 4;
      });
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 1)), std::nullopt);
  EXPECT_EQ(receiver_.SendMessage(window, Message(WM_COPYDATA, 1)), std::nullopt);
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 2)), 4);
}

// ---------------------------------------------------------------------------
// Large data through the shared region of a connection.

// Whether p lies in a read-only shared mapping of a memfd: where the
// receiver maps a region its sender attached (the sender's own mapping of
// it is writable, and a socket-read buffer is private memory).
bool InReceivedRegion(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::array<char, 5> perms{};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms.data()) != 3)
      continue;
    if (address < start || address >= end) continue;
    return std::string_view(perms.data()) == "r--s" && line.find("memfd:") != std::string::npos;
  }
  return false;
}

struct Arrival {
  std::vector<std::uint8_t> data;
  bool in_region = false;
};

// Keeps the data of every message a window handled, and whether it lay in
// the shared memory the inbox looks for (a connection's region, or the
// bus's shared frame).
class SharedMemoryInbox {
 public:
  explicit SharedMemoryInbox(bool (*lies_in)(const void*)) : lies_in_(lies_in) {}
  std::int32_t Add(const WindowMessage& m) {
    const bool in_region = lies_in_(m.data.data());
    std::lock_guard lock(mutex_);
    arrivals_.push_back({std::vector<std::uint8_t>(m.data.begin(), m.data.end()), in_region});
    changed_.notify_all();
    return static_cast<std::int32_t>(m.wparam);
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return arrivals_.size() >= count; });
  }
  std::vector<Arrival> Snapshot() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  bool (*lies_in_)(const void*);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
};

// An inbox for the per-connection region.
struct RegionInbox : SharedMemoryInbox {
  RegionInbox() : SharedMemoryInbox(InReceivedRegion) {}
};

TEST_F(WindowBusTest, LargeDataOfASendTravelsThroughTheSharedRegion) {
  RegionInbox inbox;
  const WindowHandle window =
      receiver_.CreateWindow("", [&](const WindowMessage& m) { return inbox.Add(m); });
  struct Case {
    const char* what;
    std::size_t size;
    bool post;
    bool in_region;
  };
  // A post's sender does not wait until the receiver is done with the
  // region, so its data must stay on the socket whatever its size.
  const Case kCases[] = {
      {"2 MB send", 2'000'000, false, true},
      {"100 KB send", 100'000, false, true},
      {"1 KB send", 1'000, false, false},
      {"2 MB post", 2'000'000, true, false},
      {"largest send", WindowBus::kMaxDataBytes, false, true},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> sent = Pattern(c.size, static_cast<std::uint32_t>(i + 40));
    const WindowMessage m = Message(WM_COPYDATA, static_cast<std::uint32_t>(i), 0, 0, sent);
    if (c.post) {
      ASSERT_TRUE(sender_.PostMessage(window, m));
      ASSERT_TRUE(inbox.WaitForCount(i + 1));
    } else {
      ASSERT_EQ(sender_.SendMessage(window, m), static_cast<std::int32_t>(i));
    }
    const std::vector<Arrival> got = inbox.Snapshot();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_TRUE(got.back().data == sent) << "the data differ";
    EXPECT_EQ(got.back().in_region, c.in_region);
  }
}

TEST_F(WindowBusTest, EachLargeSendInARowFindsItsOwnDataInTheReusedRegion) {
  RegionInbox inbox;
  const WindowHandle window =
      receiver_.CreateWindow("", [&](const WindowMessage& m) { return inbox.Add(m); });
  // Shrinking sizes and fresh content each time: bytes left over from an
  // earlier send, or a region written before its reader was done, show.
  constexpr std::uint32_t kSends = 40;
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint32_t i = 0; i < kSends; ++i) {
    sent.push_back(Pattern(550'004 - i * 4'001, i + 100));
    ASSERT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, i, 0, 0, sent.back())),
              static_cast<std::int32_t>(i));
    if (i % 8 == 7) {
      // A post in between keeps its data on the socket and leaves the
      // region alone.
      ASSERT_TRUE(sender_.PostMessage(window, Message(WM_COPYDATA, 0, 0, 0, Pattern(70'000, i))));
    }
  }
  // The posts too have been handled: none reaches the inbox once it is gone.
  ASSERT_TRUE(inbox.WaitForCount(kSends + kSends / 8));
  const std::vector<Arrival> got = inbox.Snapshot();
  std::size_t sends_seen = 0;
  for (const Arrival& arrival : got) {
    if (!arrival.in_region) continue;
    ASSERT_LT(sends_seen, sent.size());
    EXPECT_TRUE(arrival.data == sent[sends_seen]) << "send " << sends_seen << " differs";
    ++sends_seen;
  }
  EXPECT_EQ(sends_seen, sent.size());
}

TEST_F(WindowBusTest, FiveWindowsEachGetTheSameLargeMessageWhole) {
  constexpr std::size_t kWindows = 5;
  std::array<RegionInbox, kWindows> inboxes;
  std::array<WindowHandle, kWindows> windows{};
  for (std::size_t w = 0; w < kWindows; ++w) {
    windows[w] = receiver_.CreateWindow(
        "", [&inbox = inboxes[w]](const WindowMessage& m) { return inbox.Add(m); });
  }
  // Rounds of one block to every window, as a relay does: each connection
  // has a region of its own, so no window sees another round's block.
  constexpr std::uint32_t kRounds = 3;
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    blocks.push_back(Pattern(550'004, round + 200));
    for (const WindowHandle window : windows) {
      ASSERT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, round, 0, 0, blocks.back())),
                static_cast<std::int32_t>(round));
    }
  }
  for (std::size_t w = 0; w < kWindows; ++w) {
    SCOPED_TRACE(w);
    const std::vector<Arrival> got = inboxes[w].Snapshot();
    ASSERT_EQ(got.size(), kRounds);
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(got[round].in_region);
      EXPECT_TRUE(got[round].data == blocks[round]) << "round " << round << " differs";
    }
  }
}

// A file holding data at its start, with the given seals; -1 when it cannot
// be made. Not a memfd (a plain file in folder) when folder is non-empty.
int MakeRawRegion(std::size_t size, std::span<const std::uint8_t> data, int seals,
                  const std::filesystem::path& folder = {}) {
  const int fd = folder.empty() ? ::memfd_create("test-region", MFD_ALLOW_SEALING | MFD_CLOEXEC)
                                : ::open((folder / "region").c_str(),
                                         O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) ||
      (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes a frame header with passed_fd (-1 for none) riding on it.
bool RawWriteWithFd(int fd, const RawHeader& frame, int passed_fd) {
  iovec part{const_cast<std::uint8_t*>(frame.data()), frame.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> control{};
  if (passed_fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passed_fd, sizeof(int));
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

TEST_F(WindowBusTest, ARegionIsTakenOnlySealedAndOnlyForDataThatFitsIt) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return 5;
  });
  constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW;
  constexpr std::size_t kRegion = 64 * 1024;
  const std::vector<std::uint8_t> data = Pattern(1'000, 9);
  struct Case {
    const char* why;
    int seals;
    bool plain_file;
    bool attach;
    std::uint8_t kind;
    std::uint32_t cb_data;
    bool answered;
  };
  const auto fits = static_cast<std::uint32_t>(data.size());
  const Case kCases[] = {
      {"sealed region", kFixed | F_SEAL_SEAL, false, true, 1, fits, true},
      {"data filling the region", kFixed, false, true, 1, kRegion, true},
      {"unsealed region", 0, false, true, 1, fits, false},
      {"free to shrink", F_SEAL_GROW, false, true, 1, fits, false},
      {"free to grow", F_SEAL_SHRINK, false, true, 1, fits, false},
      {"not a sealable file", 0, true, true, 1, fits, false},
      {"data beyond the region", kFixed, false, true, 1, kRegion + 1, false},
      {"no region attached", kFixed, false, false, 1, fits, false},
      {"shared data on a post", kFixed, false, true, 2, fits, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::size_t before = inbox.Count();
    const int region =
        MakeRawRegion(kRegion, data, c.seals, c.plain_file ? dir_.path() : std::filesystem::path());
    ASSERT_GE(region, 0);
    const int fd = RawConnect(Endpoint(window));
    ASSERT_GE(fd, 0);
    RawHeader frame = RawFrame(c.kind, WM_COPYDATA, 3000, c.cb_data);
    frame[5] = 0x01;  // the data is in the region
    ASSERT_TRUE(RawWriteWithFd(fd, frame, c.attach ? region : -1));
    ::close(region);  // the receiver holds its own descriptor, if any
    if (c.answered) {
      RawHeader reply{};
      ASSERT_EQ(RawRead(fd, reply.data(), reply.size()), reply.size());
      EXPECT_EQ(reply[4], 3);
      EXPECT_EQ(reply[5], 0) << "a reply carries no flag";
      EXPECT_EQ(static_cast<std::int32_t>(GetLe32(reply, 24)), 5);
      const std::vector<Received> got = inbox.Snapshot();
      ASSERT_EQ(got.size(), before + 1);
      ASSERT_EQ(got.back().data.size(), c.cb_data);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.back().data.begin()));
    } else {
      EXPECT_TRUE(PeerCloses(fd));
      EXPECT_EQ(inbox.Count(), before);
    }
    ::close(fd);
  }
  // The window goes on.
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 1000, 0, 0, Pattern(200'000, 3))), 5);
}

// ---------------------------------------------------------------------------
// The shared frame: one region whose data many windows read.

struct Mapping {
  std::string perms;
  std::uint64_t inode = 0;
  std::string name;
};

// The mapping of this process that holds p, as /proc/self/maps tells it.
std::optional<Mapping> MappingOf(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::array<char, 5> perms{};
    std::uint64_t inode = 0;
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %" SCNu64 " %n", &start,
                    &end, perms.data(), &inode, &name_at) != 4)
      continue;
    if (address < start || address >= end) continue;
    return Mapping{perms.data(), inode, line.substr(static_cast<std::size_t>(name_at))};
  }
  return std::nullopt;
}

// Whether p lies in the receiver's mapping of a sender's shared frame.
bool InReceivedSharedFrame(const void* p) {
  const std::optional<Mapping> mapping = MappingOf(p);
  return mapping && mapping->perms == "r--s" &&
         mapping->name.find("memfd:tovik-bus-frame") != std::string::npos;
}

// An inbox for the bus's shared frame.
struct FrameInbox : SharedMemoryInbox {
  FrameInbox() : SharedMemoryInbox(InReceivedSharedFrame) {}
};

// Fills the start of a lease with data and returns the span to send.
std::span<const std::uint8_t> Fill(const WindowBus::SharedFrame& lease,
                                   const std::vector<std::uint8_t>& data, std::size_t at = 0) {
  std::copy(data.begin(), data.end(), lease.data().begin() + static_cast<std::ptrdiff_t>(at));
  return lease.data().subspan(at, data.size());
}

std::uint64_t InodeOf(const WindowBus::SharedFrame& lease) {
  const std::optional<Mapping> mapping = MappingOf(lease.data().data());
  return mapping ? mapping->inode : 0;
}

// Each inbox got every block, whole, in order, each in the shared frame.
template <std::size_t kWindows>
void ExpectEachInboxHoldsTheBlocksInTheFrame(const std::array<FrameInbox, kWindows>& inboxes,
                                             const std::vector<std::vector<std::uint8_t>>& blocks) {
  for (std::size_t w = 0; w < kWindows; ++w) {
    SCOPED_TRACE(w);
    const std::vector<Arrival> got = inboxes[w].Snapshot();
    ASSERT_EQ(got.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_TRUE(got[i].in_region);
      EXPECT_TRUE(got[i].data == blocks[i]) << "block " << i << " differs";
    }
  }
}

TEST_F(WindowBusTest, ASharedFrameSentToThreeWindowsArrivesIntactInEach) {
  constexpr std::size_t kWindows = 3;
  std::array<FrameInbox, kWindows> inboxes;
  std::array<WindowHandle, kWindows> windows{};
  for (std::size_t w = 0; w < kWindows; ++w) {
    windows[w] = receiver_.CreateWindow(
        "", [&inbox = inboxes[w]](const WindowMessage& m) { return inbox.Add(m); });
  }
  const std::vector<std::uint8_t> block = Pattern(550'004, 300);
  const std::vector<std::uint8_t> small = Pattern(100, 301);
  {
    const WindowBus::SharedFrame lease = sender_.AcquireSharedFrame();
    ASSERT_EQ(lease.data().size(), WindowBus::kMaxDataBytes);
    const std::span<const std::uint8_t> sent = Fill(lease, block);
    // Data further in the region, and small data, go the same way.
    const std::span<const std::uint8_t> later = Fill(lease, small, 1'000'003);
    for (std::size_t w = 0; w < kWindows; ++w) {
      ASSERT_EQ(sender_.SendMessage(windows[w], Message(WM_COPYDATA, 7, 0, 0, sent)), 7);
      ASSERT_EQ(sender_.SendMessage(windows[w], Message(WM_COPYDATA, 8, 0, 0, later)), 8);
    }
  }
  for (std::size_t w = 0; w < kWindows; ++w) {
    SCOPED_TRACE(w);
    const std::vector<Arrival> got = inboxes[w].Snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].in_region);
    EXPECT_TRUE(got[0].data == block) << "the block differs";
    EXPECT_TRUE(got[1].in_region);
    EXPECT_TRUE(got[1].data == small) << "the small data differ";
  }
}

TEST_F(WindowBusTest, EachLeaseInARowCarriesItsOwnContent) {
  constexpr std::size_t kWindows = 2;
  std::array<FrameInbox, kWindows> inboxes;
  std::array<WindowHandle, kWindows> windows{};
  for (std::size_t w = 0; w < kWindows; ++w) {
    windows[w] = receiver_.CreateWindow(
        "", [&inbox = inboxes[w]](const WindowMessage& m) { return inbox.Add(m); });
  }
  // Shrinking sizes: bytes left over from the lease before would show.
  const std::vector<std::vector<std::uint8_t>> blocks = {Pattern(600'000, 1), Pattern(400'000, 2),
                                                         Pattern(70'000, 3)};
  std::vector<std::uint64_t> inodes;
  for (std::uint32_t i = 0; i < blocks.size(); ++i) {
    const WindowBus::SharedFrame lease = sender_.AcquireSharedFrame();
    inodes.push_back(InodeOf(lease));
    const std::span<const std::uint8_t> sent = Fill(lease, blocks[i]);
    for (const WindowHandle window : windows) {
      ASSERT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, i, 0, 0, sent)),
                static_cast<std::int32_t>(i));
    }
  }
  // Every send was answered: the one region serves every lease.
  EXPECT_NE(inodes[0], 0u);
  EXPECT_EQ(std::count(inodes.begin(), inodes.end(), inodes[0]),
            static_cast<std::ptrdiff_t>(inodes.size()));
  ExpectEachInboxHoldsTheBlocksInTheFrame(inboxes, blocks);
}

// SendEach of the shared frame, with its frames written in one batch and
// one by one: every window gets every block whole, in order, from the one
// shared copy, however the sizes change from block to block.
TEST_F(WindowBusTest, SendEachOfTheSharedFrameGivesEveryWindowEveryBlockInOrder) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "woken together" : "one by one");
    WindowBusOptions options;
    options.wake_together = together;
    WindowBus sender(runtime_, Dispatcher{}, options);
    constexpr std::size_t kWindows = 5;
    std::array<FrameInbox, kWindows> inboxes;
    std::array<WindowHandle, kWindows> windows{};
    for (std::size_t w = 0; w < kWindows; ++w) {
      windows[w] = receiver_.CreateWindow(
          "", [&inbox = inboxes[w]](const WindowMessage& m) { return inbox.Add(m); });
    }
    const std::vector<std::vector<std::uint8_t>> blocks = {
        Pattern(550'004, 50), Pattern(90'000, 51), Pattern(2'000'000, 52), Pattern(36, 53)};
    for (std::uint32_t i = 0; i < blocks.size(); ++i) {
      const WindowBus::SharedFrame lease = sender.AcquireSharedFrame();
      const std::vector<SendOutcome> outcomes =
          sender.SendEach(windows, Message(WM_COPYDATA, i, 0, 0, Fill(lease, blocks[i])));
      ASSERT_EQ(outcomes.size(), kWindows);
      for (const SendOutcome& outcome : outcomes) {
        EXPECT_EQ(outcome.status, SendStatus::kAnswered);
        EXPECT_EQ(outcome.result, static_cast<std::int32_t>(i));
      }
    }
    ExpectEachInboxHoldsTheBlocksInTheFrame(inboxes, blocks);
    for (const WindowHandle window : windows) receiver_.DestroyWindow(window);
  }
}

// A window that dropped its connection while idle: SendEach finds the
// connection gone before any byte of the frame went out and sends the
// frame again on a new one, with the shared frame attached afresh.
TEST_F(WindowBusTest, SendEachSendsAgainOnANewConnectionWhenTheWindowDroppedItsOwn) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "woken together" : "one by one");
    WindowBusOptions options;
    options.wake_together = together;
    WindowBus sender(runtime_, Dispatcher{}, options);
    const testing::RawWindowEndpoint raw(runtime_, 0x5117F000);
    ASSERT_NE(raw.handle(), 0u);
    const WindowHandle window = raw.handle();
    Gate first_dropped;
    std::vector<std::uint32_t> wparams;
    // The window reads one frame per connection, answers it and closes it.
    std::thread serving([&] {
      for (int n = 0; n < 2; ++n) {
        pollfd entry{raw.listen_fd(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(kPatience.count())) <= 0) return;
        const int connection = ::accept(raw.listen_fd(), nullptr, nullptr);
        if (connection < 0) return;
        // The header, then the block's offset in the shared frame.
        RawHeader frame{};
        std::array<std::uint8_t, 4> offset{};
        if (RawRead(connection, frame.data(), frame.size()) == frame.size() &&
            RawRead(connection, offset.data(), offset.size()) == offset.size()) {
          wparams.push_back(GetLe32(frame, 16));
          const RawHeader reply = RawFrame(3, 0, 0, 0);
          RawWrite(connection, reply.data(), reply.size());
        }
        ::close(connection);
        first_dropped.Open();
      }
    });
    const std::vector<std::uint8_t> block = Pattern(100'000, 60);
    const std::array<WindowHandle, 1> targets = {window};
    for (std::uint32_t i = 0; i < 2; ++i) {
      const WindowBus::SharedFrame lease = sender.AcquireSharedFrame();
      const std::vector<SendOutcome> outcomes =
          sender.SendEach(targets, Message(WM_COPYDATA, 70 + i, 0, 0, Fill(lease, block)));
      EXPECT_EQ(outcomes[0].status, SendStatus::kAnswered) << "block " << i;
      if (i == 0) {
        ASSERT_TRUE(first_dropped.WaitOpen());
      }
    }
    serving.join();
    EXPECT_EQ(wparams, (std::vector<std::uint32_t>{70, 71}));
  }
}

TEST_F(WindowBusTest, ATimeOutOnTheSharedFrameRetiresItsRegion) {
  Gate release;
  FrameInbox hung_inbox;
  const WindowHandle hung = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    release.WaitOpen();
    return hung_inbox.Add(m);  // reads the data only now
  });
  FrameInbox inbox;
  const WindowHandle healthy =
      receiver_.CreateWindow("", [&inbox](const WindowMessage& m) { return inbox.Add(m); });
  const std::vector<std::uint8_t> first = Pattern(550'004, 10);
  const std::vector<std::uint8_t> second = Pattern(550'004, 11);
  const std::vector<std::uint8_t> third = Pattern(300'000, 12);

  std::uint64_t first_inode = 0;
  sender_.SetSendTimeout(200ms);
  {
    const WindowBus::SharedFrame lease = sender_.AcquireSharedFrame();
    first_inode = InodeOf(lease);
    const std::span<const std::uint8_t> sent = Fill(lease, first);
    EXPECT_EQ(sender_.SendMessage(hung, Message(WM_COPYDATA, 1, 0, 0, sent)), std::nullopt);
    // The rest of the lease's sends still go out from the same region.
    EXPECT_EQ(sender_.SendMessage(healthy, Message(WM_COPYDATA, 1, 0, 0, sent)), 1);
  }
  sender_.SetSendTimeout(kPatience);
  {
    const WindowBus::SharedFrame lease = sender_.AcquireSharedFrame();
    EXPECT_NE(InodeOf(lease), 0u);
    EXPECT_NE(InodeOf(lease), first_inode) << "the region was not retired";
    const std::span<const std::uint8_t> sent = Fill(lease, second);
    EXPECT_EQ(sender_.SendMessage(healthy, Message(WM_COPYDATA, 2, 0, 0, sent)), 2);
  }
  // The late reader finds the first lease's data untouched.
  release.Open();
  ASSERT_TRUE(hung_inbox.WaitForCount(1));
  {
    const WindowBus::SharedFrame lease = sender_.AcquireSharedFrame();
    const std::span<const std::uint8_t> sent = Fill(lease, third);
    EXPECT_EQ(SendOnceAnswered(sender_, hung, Message(WM_COPYDATA, 3, 0, 0, sent)).result, 3);
    EXPECT_EQ(sender_.SendMessage(healthy, Message(WM_COPYDATA, 3, 0, 0, sent)), 3);
  }
  const std::vector<Arrival> late = hung_inbox.Snapshot();
  ASSERT_EQ(late.size(), 2u);
  EXPECT_TRUE(late[0].data == first) << "the retired region was written again";
  EXPECT_TRUE(late[1].in_region);
  EXPECT_TRUE(late[1].data == third);
  const std::vector<Arrival> got = inbox.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].data == first);
  EXPECT_TRUE(got[1].data == second);
  EXPECT_TRUE(got[2].data == third);
  for (const Arrival& arrival : got) EXPECT_TRUE(arrival.in_region);
}

TEST_F(WindowBusTest, SharedFrameDataIsTakenOnlyWithinItsRegion) {
  Inbox inbox;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return 6;
  });
  constexpr int kFixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  constexpr std::size_t kRegion = 64 * 1024;
  const std::vector<std::uint8_t> content = Pattern(kRegion, 21);
  struct Case {
    const char* why;
    std::uint8_t flags;
    std::uint8_t kind;
    bool attach;
    std::uint32_t offset;
    std::uint32_t cb_data;
    bool answered;
  };
  const Case kCases[] = {
      {"data inside the region", 0x02, 1, true, 1'000, 2'000, true},
      {"data ending at the region's end", 0x02, 1, true, kRegion - 100, 100, true},
      {"data beyond the region", 0x02, 1, true, kRegion - 100, 101, false},
      {"offset beyond the region", 0x02, 1, true, 0xFFFFFFF0u, 16, false},
      {"no region attached", 0x02, 1, false, 0, 100, false},
      {"on a post", 0x02, 2, true, 0, 100, false},
      {"both shared flags", 0x03, 1, true, 0, 100, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::size_t before = inbox.Count();
    const int region = MakeRawRegion(kRegion, content, kFixed);
    ASSERT_GE(region, 0);
    const int fd = RawConnect(Endpoint(window));
    ASSERT_GE(fd, 0);
    RawHeader frame = RawFrame(c.kind, WM_COPYDATA, 3000, c.cb_data);
    frame[5] = c.flags;
    const std::array<std::uint8_t, 4> offset{
        static_cast<std::uint8_t>(c.offset), static_cast<std::uint8_t>(c.offset >> 8),
        static_cast<std::uint8_t>(c.offset >> 16), static_cast<std::uint8_t>(c.offset >> 24)};
    ASSERT_TRUE(RawWriteWithFd(fd, frame, c.attach ? region : -1));
    ::close(region);
    // A header refused as it stands may close the connection before this.
    const bool offset_written = RawWrite(fd, offset.data(), offset.size());
    if (c.answered) {
      ASSERT_TRUE(offset_written);
      RawHeader reply{};
      ASSERT_EQ(RawRead(fd, reply.data(), reply.size()), reply.size());
      EXPECT_EQ(reply[5], 0);
      EXPECT_EQ(static_cast<std::int32_t>(GetLe32(reply, 24)), 6);
      const std::vector<Received> got = inbox.Snapshot();
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_TRUE(std::equal(got.back().data.begin(), got.back().data.end(),
                             content.begin() + c.offset, content.begin() + c.offset + c.cb_data));
      EXPECT_EQ(got.back().data.size(), c.cb_data);
    } else {
      EXPECT_TRUE(PeerCloses(fd));
      EXPECT_EQ(inbox.Count(), before);
    }
    ::close(fd);
  }
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 1000, 0, 0, Pattern(200'000, 3))), 6);
}

TEST(WindowBusClose, WaitsForAHandlerThatIsRunningOnAnotherThread) {
  for (const bool whole_bus : {false, true}) {
    SCOPED_TRACE(whole_bus ? "bus destroyed" : "window destroyed");
    testing::TempDir dir;
    Gate entered;
    Gate release;
    Gate closed;
    std::atomic<bool> closed_while_running{false};
    auto owner = std::make_unique<WindowBus>(dir / "run", RunInline);
    WindowBus other(dir / "run", RunInline);
    const WindowHandle window = owner->CreateWindow("", [&](const WindowMessage&) {
      entered.Open();
      release.WaitOpen();
      closed_while_running = closed.WaitOpen(0ms);
      return 0;
    });
    ASSERT_TRUE(other.PostMessage(window, Message(0x113C, 8000)));
    ASSERT_TRUE(entered.WaitOpen());

    std::thread closer([&] {
      if (whole_bus) {
        owner.reset();
      } else {
        owner->DestroyWindow(window);
      }
      closed.Open();
    });
    // Closing must still be under way while the handler runs: well past the
    // grace the bus gives calls held at the dispatcher.
    EXPECT_FALSE(closed.WaitOpen(400ms));
    release.Open();
    closer.join();
    EXPECT_FALSE(closed_while_running.load());
  }
}

// A client that leaves as soon as its handler has seen a frame (tovik-tap
// --count) closes its window while that send's reply is still to be
// written: the sender must still get the handler's result.
TEST(WindowBusClose, ASendAnsweredWhileTheWindowClosesKeepsItsReply) {
  for (int round = 0; round < 3; ++round) {
    testing::TempDir dir;
    Gate entered;
    Gate release;
    auto owner = std::make_unique<WindowBus>(dir / "run", RunInline);
    WindowBus other(dir / "run", RunInline);
    const WindowHandle window = owner->CreateWindow("", [&](const WindowMessage&) {
      entered.Open();
      release.WaitOpen();
      return 3000;
    });
    std::optional<std::int32_t> result;
    std::thread sender([&] { result = other.SendMessage(window, Message(WM_COPYDATA, 3000)); });
    ASSERT_TRUE(entered.WaitOpen());
    std::atomic<pid_t> closer_thread{0};
    std::thread closer([&] {
      closer_thread = ::gettid();
      owner->DestroyWindow(window);
    });
    // The handler returns once the closing is well under way: its endpoint
    // is gone and the closer waits for the handler.
    while (other.IsWindow(window)) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(WaitUntilBlocked(closer_thread));
    release.Open();
    closer.join();
    sender.join();
    EXPECT_EQ(result, 3000) << "round " << round;
  }
}

TEST(WindowBusClose, AHandlerMayDestroyItsOwnWindow) {
  testing::TempDir dir;
  WindowBus owner(dir / "run", RunInline);
  WindowBus other(dir / "run", RunInline);
  WindowHandle window = 0;
  window = owner.CreateWindow("Leaving", [&](const WindowMessage&) {
    owner.DestroyWindow(window);
    return 886;
  });
  // The reply is lost with the window; what counts is that nobody hangs
  // (waits for the time-out).
  other.SetSendTimeout(kLongTimeOut);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(other.SendMessage(window, Message(WM_COPYDATA, 886)), std::nullopt);
  EXPECT_LT(Since(start), kLongTimeOut / 2);
  EXPECT_FALSE(other.IsWindow(window));
  EXPECT_EQ(other.FindWindow("Leaving"), 0u);
}

// ---------------------------------------------------------------------------
// The dispatcher: where handlers run.

TEST(WindowBusDispatch, HandlersRunOnTheThreadTheDispatcherChooses) {
  testing::TempDir dir;
  ManualUiLoop loop;
  WindowBus owner(dir / "run", [&loop](auto& work) { loop.Call(work); });
  WindowBus other(dir / "run", RunInline);
  Inbox inbox;
  const WindowHandle window = owner.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return 11;
  });

  std::optional<std::int32_t> result;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    result = other.SendMessage(window, Message(WM_COPYDATA, 3000));
    done = true;
  });
  ASSERT_TRUE(loop.DrainUntil([&] { return done.load(); }, kPatience));
  sender.join();
  EXPECT_EQ(result, 11);
  ASSERT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(inbox.Snapshot()[0].thread, std::this_thread::get_id());
}

TEST(WindowBusDispatch, TheOwnerThreadSendsAndPostsToItsOwnWindow) {
  testing::TempDir dir;
  ManualUiLoop loop;
  WindowBus bus(dir / "run", [&loop](auto& work) { loop.Call(work); });
  Inbox inbox;
  const WindowHandle window = bus.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return static_cast<std::int32_t>(m.wparam);
  });

  // A send runs the handler before it returns, without the loop turning.
  EXPECT_EQ(bus.SendMessage(window, Message(0x113C, 1)), 1);
  EXPECT_EQ(inbox.Count(), 1u);
  // A post is handled later, when the loop runs it.
  EXPECT_TRUE(bus.PostMessage(window, Message(0x113C, 2)));
  ASSERT_TRUE(loop.DrainUntil([&] { return inbox.Count() == 2; }, kPatience));
  for (const Received& r : inbox.Snapshot()) EXPECT_EQ(r.thread, std::this_thread::get_id());
}

// Holds each handler call until the test runs it; the receiving thread waits
// meanwhile, as it would for a busy owner thread.
class HoldingDispatcher {
 public:
  void Hold(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    held_ = &work;
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [this] { return held_ == nullptr; });
    held_ = nullptr;
    --inside_;
    changed_.notify_all();
  }
  // Whether every receiving thread has left Hold, so that this may go.
  bool WaitIdle() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return inside_ == 0; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return held_ != nullptr; });
  }
  void RunHeld() {
    std::lock_guard lock(mutex_);
    if (held_ != nullptr) (*held_)();
    held_ = nullptr;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* held_ = nullptr;
  int inside_ = 0;
};

TEST(WindowBusDispatch, ClosingWhileAHandlerCallWaitsForItsOwnerNeitherBlocksNorCallsIt) {
  for (const bool whole_bus : {false, true}) {
    SCOPED_TRACE(whole_bus ? "bus destroyed" : "window destroyed");
    testing::TempDir dir;
    HoldingDispatcher holding;
    auto owner =
        std::make_unique<WindowBus>(dir / "run", [&holding](auto& work) { holding.Hold(work); });
    WindowBus other(dir / "run", RunInline);
    std::atomic<int> calls{0};
    const WindowHandle window = owner->CreateWindow("", [&](const WindowMessage&) {
      ++calls;
      return 0;
    });

    std::optional<std::int32_t> result = 1;
    std::thread sender([&] { result = other.SendMessage(window, Message(WM_COPYDATA, 3000)); });
    ASSERT_TRUE(holding.WaitHeld());

    // Closing does not wait for the held call (it would wait for ever) nor
    // for the sender's time-out.
    other.SetSendTimeout(kLongTimeOut);
    const Clock::time_point start = Clock::now();
    if (whole_bus) {
      owner.reset();
    } else {
      owner->DestroyWindow(window);
    }
    EXPECT_LT(Since(start), kLongTimeOut / 2);
    sender.join();
    EXPECT_EQ(result, std::nullopt);

    holding.RunHeld();  // the owner comes round to it after all
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE(holding.WaitIdle());
  }
}

// ---------------------------------------------------------------------------
// A hostile or hung peer.

// A window that takes connections and never answers: an endpoint whose
// socket listens but is never accepted from.
class SilentWindow {
 public:
  explicit SilentWindow(const std::filesystem::path& runtime) : endpoint_(runtime, 0x5117E000) {}
  WindowHandle handle() const { return endpoint_.handle(); }

 private:
  testing::RawWindowEndpoint endpoint_;
};

TEST_F(WindowBusTest, ASilentWindowCostsOneTimeOutNotOnePerMessage) {
  const SilentWindow silent(runtime_);
  ASSERT_NE(silent.handle(), 0u);
  EXPECT_TRUE(sender_.IsWindow(silent.handle()));
  sender_.SetSendTimeout(300ms);

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(sender_.Send(silent.handle(), Message(WM_COPYDATA, 1000)).status,
            SendStatus::kTimedOut);
  EXPECT_GE(Since(start), 300ms);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sender_.Send(silent.handle(), Message(WM_COPYDATA, 886)).status, SendStatus::kSlow);
  }
  EXPECT_FALSE(sender_.PostMessage(silent.handle(), Message(0x113C, 8000)));
}

// One outcome per window named, in the order named; a window named twice
// gets both frames, in order; a silent window costs one time-out for all.
TEST_F(WindowBusTest, SendEachGivesEachWindowItsOwnOutcome) {
  Inbox inbox;
  const WindowHandle live = receiver_.CreateWindow("", [&](const WindowMessage& m) {
    inbox.Add(m);
    return static_cast<std::int32_t>(inbox.Count());
  });
  const WindowHandle vanished = receiver_.CreateWindow("", [](const WindowMessage&) { return 0; });
  receiver_.DestroyWindow(vanished);
  const SilentWindow silent(runtime_);
  sender_.SetSendTimeout(300ms);

  // The live window's reply is read after the silent one's time-out.
  const std::vector<WindowHandle> targets = {silent.handle(), live, vanished, live, 0};
  const std::vector<SendOutcome> outcomes = sender_.SendEach(targets, Message(WM_COPYDATA, 3000));
  ASSERT_EQ(outcomes.size(), targets.size());
  EXPECT_EQ(outcomes[0].status, SendStatus::kTimedOut);
  EXPECT_EQ(outcomes[1].status, SendStatus::kAnswered);
  EXPECT_EQ(outcomes[1].result, 1);
  EXPECT_EQ(outcomes[2].status, SendStatus::kGone);
  EXPECT_EQ(outcomes[3].status, SendStatus::kAnswered);
  EXPECT_EQ(outcomes[3].result, 2);
  EXPECT_EQ(outcomes[4].status, SendStatus::kGone);

  // The silent window is now slow: refused at once, the others served.
  const std::vector<WindowHandle> again = {silent.handle(), live};
  const std::vector<SendOutcome> next = sender_.SendEach(again, Message(WM_COPYDATA, 3001));
  EXPECT_EQ(next[0].status, SendStatus::kSlow);
  EXPECT_EQ(next[1].status, SendStatus::kAnswered);
  EXPECT_EQ(inbox.Wparams(), (std::vector<std::uint32_t>{3000, 3000, 3001}));

  const std::vector<std::uint8_t> too_long(WindowBus::kMaxDataBytes + 1);
  const std::vector<SendOutcome> refused =
      sender_.SendEach(again, Message(WM_COPYDATA, 3000, 0, 0, too_long));
  EXPECT_EQ(refused[0].status, SendStatus::kRefused);
  EXPECT_EQ(refused[1].status, SendStatus::kRefused);
}

TEST_F(WindowBusTest, ASlowWindowThatClosesItsConnectionIsTriedAfresh) {
  std::atomic<bool> hang{true};
  Gate release;
  const WindowHandle window = receiver_.CreateWindow("", [&](const WindowMessage&) -> std::int32_t {
    if (hang.exchange(false)) {
      release.WaitOpen();
      throw std::runtime_error("gives up");  // the connection ends unanswered
    }
    return 4;
  });
  sender_.SetSendTimeout(200ms);
  EXPECT_EQ(sender_.Send(window, Message(WM_COPYDATA, 1)).status, SendStatus::kTimedOut);
  EXPECT_EQ(sender_.Send(window, Message(WM_COPYDATA, 2)).status, SendStatus::kSlow);
  release.Open();
  sender_.SetSendTimeout(kPatience);
  const SendOutcome outcome = SendOnceAnswered(sender_, window, Message(WM_COPYDATA, 3));
  EXPECT_EQ(outcome.status, SendStatus::kAnswered);
  EXPECT_EQ(outcome.result, 4);
}

TEST_F(WindowBusTest, IdleConnectionsOfOneProcessDoNotShutOtherSendersOut) {
  WindowBusOptions options;
  options.header_deadline = 1000ms;
  WindowBus guarded(runtime_, Dispatcher{}, options);
  const WindowHandle window = guarded.CreateWindow("", [](const WindowMessage&) { return 9; });
  const std::filesystem::path endpoint = Endpoint(window);

  // Another process opens as many connections as a window takes, sends
  // nothing on them, and reports (exit status 0) whether the window closed
  // every one of them within 20 s (its deadline is 1 s).
  std::array<int, 2> ready{-1, -1};
  ASSERT_EQ(::pipe(ready.data()), 0);
  std::vector<int> results;
  std::thread flooding([&] {
    results = testing::RunInChildren(1, [&](int) {
      ::close(ready[0]);
      std::vector<int> idle;
      for (int i = 0; i < 64; ++i) {
        const int fd = RawConnect(endpoint);
        if (fd >= 0) idle.push_back(fd);
      }
      const char one = 'x';
      if (::write(ready[1], &one, 1) != 1) return 2;
      const Clock::time_point deadline = Clock::now() + 20s;
      std::size_t closed = 0;
      std::vector<bool> seen(idle.size(), false);
      while (closed < idle.size() && Clock::now() < deadline) {
        for (std::size_t i = 0; i < idle.size(); ++i) {
          if (seen[i]) continue;
          pollfd entry{idle[i], POLLIN, 0};
          std::uint8_t byte = 0;
          if (::poll(&entry, 1, 0) > 0 && ::recv(idle[i], &byte, 1, MSG_DONTWAIT) <= 0) {
            seen[i] = true;
            ++closed;
          }
        }
        ::usleep(10'000);
      }
      return idle.size() == 64 && closed == idle.size() ? 0 : 1;
    });
  });
  // (The write end stays open here until the child is forked and done.)
  char byte = 0;
  pollfd entry{ready[0], POLLIN, 0};
  const bool flooded =
      ::poll(&entry, 1, static_cast<int>(kPatience.count())) > 0 && ::read(ready[0], &byte, 1) == 1;
  if (!flooded) {
    flooding.join();
    FAIL() << "the flooding process did not connect";
  }

  // While they are held, this process is served (not refused, nor left to
  // wait for its time-out).
  sender_.SetSendTimeout(kLongTimeOut);
  const Clock::time_point start = Clock::now();
  const SendOutcome outcome = sender_.Send(window, Message(WM_COPYDATA, 9000));
  EXPECT_EQ(outcome.status, SendStatus::kAnswered);
  EXPECT_EQ(outcome.result, 9);
  EXPECT_LT(Since(start), kLongTimeOut / 2);

  flooding.join();
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], 0) << "the idle connections were not all closed within the deadline";
  // The window's own sender goes on.
  EXPECT_EQ(sender_.SendMessage(window, Message(WM_COPYDATA, 9001)), 9);
}

TEST_F(WindowBusTest, AConnectionThatSendsNoWholeHeaderIsClosed) {
  WindowBusOptions options;
  options.header_deadline = 300ms;
  WindowBus guarded(runtime_, Dispatcher{}, options);
  Inbox inbox;
  const WindowHandle window = guarded.CreateWindow("", [&inbox](const WindowMessage& m) {
    inbox.Add(m);
    return 0;
  });
  const int fd = RawConnect(Endpoint(window));
  ASSERT_GE(fd, 0);
  const RawHeader header = RawFrame(1, 0x113C, 8000, 0);
  ASSERT_TRUE(RawWrite(fd, header.data(), 10));  // part of a header, then nothing
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(PeerCloses(fd));
  EXPECT_GE(Since(start), 200ms);
  ::close(fd);
  EXPECT_EQ(inbox.Count(), 0u);
}

TEST_F(WindowBusTest, AnIdleConnectionAfterItsFirstFrameStaysOpen) {
  WindowBusOptions options;
  options.header_deadline = 200ms;
  WindowBus guarded(runtime_, Dispatcher{}, options);
  const WindowHandle window = guarded.CreateWindow("", [](const WindowMessage&) { return 6; });
  const int fd = RawConnect(Endpoint(window));
  ASSERT_GE(fd, 0);
  const RawHeader send = RawFrame(1, WM_COPYDATA, 1, 0);
  RawHeader reply{};
  ASSERT_TRUE(RawWrite(fd, send.data(), send.size()));
  ASSERT_EQ(RawRead(fd, reply.data(), reply.size()), reply.size());
  std::this_thread::sleep_for(500ms);  // longer than the header deadline, between frames
  // The same connection is still served: a closed one would end this read.
  ASSERT_TRUE(RawWrite(fd, send.data(), send.size()));
  ASSERT_EQ(RawRead(fd, reply.data(), reply.size()), reply.size());
  EXPECT_EQ(static_cast<std::int32_t>(GetLe32(reply, 24)), 6);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Sends that cross: a thread waiting for its reply serves its own windows.

TEST(WindowBusServing, AThreadWaitingForItsReplyRunsTheSendsToItsWindows) {
  testing::TempDir dir;
  WindowBusOptions options;
  options.send_timeout = kLongTimeOut;
  // The program: this thread's loop runs the main window, which answers a
  // registration (wparam 9000, lparam the client's window) with a send of
  // 1000 back before its reply, and a keep-alive (8000) with 5.
  ManualUiLoop loop;
  WindowBus program(
      dir / "run", [&loop](const std::function<void()>& f) { loop.Call(f); }, options);
  std::atomic<bool> welcomed{false};
  std::atomic<int> keep_alives{0};
  const WindowHandle main = program.CreateWindow("", [&](const WindowMessage& m) -> std::int32_t {
    if (m.message == WM_COPYDATA && m.wparam == 9000) {
      const SendOutcome answer = program.Send(m.lparam, Message(WM_COPYDATA, 1000));
      welcomed = answer.status == SendStatus::kAnswered && answer.result == 7;
    }
    if (m.message == 0x113C && m.wparam == 8000) ++keep_alives;
    return m.message == 0x113C ? 5 : 0;
  });

  // A plain client: one thread makes its window and then waits in its
  // registration; its window's messages run on that thread alone, and its
  // handler of the 1000 sends a keep-alive to the main window, which waits
  // in its send of the 1000 meanwhile.
  std::atomic<bool> done{false};
  SendOutcome registration;
  SendOutcome keep_alive;
  std::chrono::milliseconds took{};
  std::thread::id client_thread;
  std::thread::id handled_on;
  std::thread client([&] {
    client_thread = std::this_thread::get_id();
    {
      ManualUiLoop client_loop;
      WindowBus bus(
          dir / "run", [&client_loop](const std::function<void()>& f) { client_loop.Call(f); },
          options);
      WindowHandle mine = 0;
      mine = bus.CreateWindow("", [&](const WindowMessage& m) -> std::int32_t {
        handled_on = std::this_thread::get_id();
        if (m.wparam == 1000) keep_alive = bus.Send(main, Message(0x113C, 8000, mine), mine);
        return 7;
      });
      const Clock::time_point start = Clock::now();
      registration = bus.Send(main, Message(WM_COPYDATA, 9000, mine), mine);
      took = Since(start);
    }
    done = true;
  });
  EXPECT_TRUE(loop.DrainUntil([&] { return done.load(); }, kPatience));
  client.join();

  EXPECT_EQ(registration.status, SendStatus::kAnswered);
  EXPECT_TRUE(welcomed.load());
  EXPECT_EQ(handled_on, client_thread);
  EXPECT_EQ(keep_alive.status, SendStatus::kAnswered);
  EXPECT_EQ(keep_alive.result, 5);
  EXPECT_EQ(keep_alives.load(), 1);
  // No side waited for a time-out.
  EXPECT_LT(took, kLongTimeOut / 2);
}

}  // namespace
}  // namespace tovik::platform
