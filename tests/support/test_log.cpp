#include "support/test_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/log.h"

namespace tovik::test {
namespace {

class TestLogSink final : public platform::LogSink {
 public:
  void Write(platform::LogKind kind, std::string_view line) override {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    if (kind == platform::LogKind::kUnexpected && !allow_unexpected) {
      ADD_FAILURE() << "unexpected error logged: " << line;
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::atomic<bool> allow_unexpected{false};
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::shared_ptr<TestLogSink>& Sink() {
  static auto sink = std::make_shared<TestLogSink>();
  return sink;
}

class ClearLogPerTest final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    Sink()->Clear();
    platform::SetLogSink(Sink());
  }
};

const bool kInstalled = [] {
  platform::SetLogSink(Sink());
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearLogPerTest);
  return true;
}();

}  // namespace

AllowUnexpectedErrors::AllowUnexpectedErrors() { Sink()->allow_unexpected = true; }
AllowUnexpectedErrors::~AllowUnexpectedErrors() { Sink()->allow_unexpected = false; }

std::vector<std::string> LoggedLines() { return Sink()->Lines(); }

bool LogHas(const std::string& text) {
  for (const std::string& line : LoggedLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovik::test
