// Counters and latency histograms of the program's health, registered by
// name (with help text and labels) and rendered in the Prometheus text
// exposition format (version 0.0.4).
//
// Observing is lock-free and allocates nothing: a relaxed atomic add on a
// counter, three on a histogram. Registration takes a lock and allocates;
// callers register once (a function-local or namespace-scope reference)
// and keep the reference, which stays valid for the registry's life.
// Registering the same name and labels again returns the same metric.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovik::metrics {

// Label names and values of one series, e.g. {{"kind", "quotes"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A latency histogram on fixed bucket edges from 10 µs to 10 s (rendered in
// seconds). Each observation lands in the first bucket whose upper edge it
// does not exceed; the rendering makes them cumulative.
class Histogram {
 public:
  static constexpr std::array<std::uint64_t, 19> kUpperEdgesMicros = {
      10,     25,     50,      100,     250,     500,       1'000,     2'500,     5'000,     10'000,
      25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};

  void ObserveMicros(std::uint64_t micros);
  void Observe(std::chrono::steady_clock::duration elapsed);

  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t SumMicros() const { return sum_micros_.load(std::memory_order_relaxed); }
  // Observations in bucket `i` alone (not cumulative); the last one is +Inf.
  std::uint64_t BucketCount(std::size_t i) const {
    return buckets_[i].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kUpperEdgesMicros.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_micros_{0};
  std::atomic<std::uint64_t> count_{0};
};

// Times a scope into a histogram.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { histogram_.Observe(std::chrono::steady_clock::now() - start_); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

class Registry {
 public:
  // Names are [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*;
  // anything else throws std::invalid_argument, as does a name registered
  // before as the other type. Series of one name share its first help text.
  Counter& AddCounter(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& AddHistogram(const std::string& name, const std::string& help,
                          const Labels& labels = {});

  // Every metric in the text exposition format, families in the order of
  // their first registration, each with its HELP and TYPE lines.
  std::string Render() const;

 private:
  enum class Type { kCounter, kHistogram };
  struct Series {
    std::string name;
    std::string help;
    Labels labels;
    Type type;
    Counter* counter = nullptr;
    Histogram* histogram = nullptr;
  };
  Series* Find(const std::string& name, const Labels& labels, Type type);

  mutable std::mutex mutex_;
  std::deque<Counter> counters_;
  std::deque<Histogram> histograms_;
  std::vector<Series> series_;
};

// The program's registry: every layer's instrumentation registers here.
Registry& Process();

// The content type of Render()'s text.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format writes it between quotes: backslash,
// double quote and newline escaped.
std::string EscapeLabelValue(const std::string& value);
// Help text escapes backslash and newline.
std::string EscapeHelp(const std::string& help);
// Microseconds as decimal seconds without trailing zeros ("0.000025", "10").
std::string SecondsText(std::uint64_t micros);

}  // namespace tovik::metrics
