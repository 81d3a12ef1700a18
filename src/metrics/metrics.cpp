#include "metrics/metrics.h"

#include <algorithm>
#include <stdexcept>

namespace tovik::metrics {

namespace {

bool IsNameChar(char c, bool first, bool colon_allowed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon_allowed && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool IsValidName(const std::string& name, bool colon_allowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon_allowed)) return false;
  }
  return true;
}

void CheckNames(const std::string& name, const Labels& labels) {
  if (!IsValidName(name, true)) throw std::invalid_argument("metric name: " + name);
  for (const auto& [label, value] : labels) {
    if (!IsValidName(label, false) || label == "le") {
      throw std::invalid_argument("label name of " + name + ": " + label);
    }
  }
}

// {a="x",b="y"} with `extra` (le="...") last; empty when there are none.
std::string LabelText(const Labels& labels, const std::string& extra = {}) {
  if (labels.empty() && extra.empty()) return {};
  std::string text = "{";
  for (const auto& [label, value] : labels) {
    if (text.size() > 1) text += ',';
    text += label + "=\"" + EscapeLabelValue(value) + '"';
  }
  if (!extra.empty()) {
    if (text.size() > 1) text += ',';
    text += extra;
  }
  return text + "}";
}

void RenderHistogram(std::string& out, const std::string& name, const Labels& labels,
                     const Histogram& h) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= Histogram::kUpperEdgesMicros.size(); ++i) {
    cumulative += h.BucketCount(i);
    const std::string edge = i < Histogram::kUpperEdgesMicros.size()
                                 ? SecondsText(Histogram::kUpperEdgesMicros[i])
                                 : std::string("+Inf");
    out += name + "_bucket" + LabelText(labels, "le=\"" + edge + "\"") + ' ' +
           std::to_string(cumulative) + '\n';
  }
  out += name + "_sum" + LabelText(labels) + ' ' + SecondsText(h.SumMicros()) + '\n';
  out += name + "_count" + LabelText(labels) + ' ' + std::to_string(h.Count()) + '\n';
}

}  // namespace

void Histogram::ObserveMicros(std::uint64_t micros) {
  const auto* edge = std::lower_bound(kUpperEdgesMicros.begin(), kUpperEdgesMicros.end(), micros);
  buckets_[static_cast<std::size_t>(edge - kUpperEdgesMicros.begin())].fetch_add(
      1, std::memory_order_relaxed);
  sum_micros_.fetch_add(micros, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::steady_clock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  ObserveMicros(micros > 0 ? static_cast<std::uint64_t>(micros) : 0);
}

Registry::Series* Registry::Find(const std::string& name, const Labels& labels, Type type) {
  Series* found = nullptr;
  for (Series& s : series_) {
    if (s.name != name) continue;
    if (s.type != type) throw std::invalid_argument("metric registered as another type: " + name);
    if (s.labels == labels) found = &s;
  }
  return found;
}

Counter& Registry::AddCounter(const std::string& name, const std::string& help,
                              const Labels& labels) {
  CheckNames(name, labels);
  const std::lock_guard lock(mutex_);
  if (Series* s = Find(name, labels, Type::kCounter)) return *s->counter;
  Counter& counter = counters_.emplace_back();
  series_.push_back({name, help, labels, Type::kCounter, &counter, nullptr});
  return counter;
}

Histogram& Registry::AddHistogram(const std::string& name, const std::string& help,
                                  const Labels& labels) {
  CheckNames(name, labels);
  const std::lock_guard lock(mutex_);
  if (Series* s = Find(name, labels, Type::kHistogram)) return *s->histogram;
  Histogram& histogram = histograms_.emplace_back();
  series_.push_back({name, help, labels, Type::kHistogram, nullptr, &histogram});
  return histogram;
}

std::string Registry::Render() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  std::vector<const std::string*> done;
  for (const Series& first : series_) {
    const bool seen = std::any_of(done.begin(), done.end(),
                                  [&](const std::string* name) { return *name == first.name; });
    if (seen) continue;
    done.push_back(&first.name);
    out += "# HELP " + first.name + ' ' + EscapeHelp(first.help) + '\n';
    out += "# TYPE " + first.name + (first.type == Type::kCounter ? " counter\n" : " histogram\n");
    for (const Series& s : series_) {
      if (s.name != first.name) continue;
      if (s.type == Type::kCounter) {
        out += s.name + LabelText(s.labels) + ' ' + std::to_string(s.counter->Value()) + '\n';
      } else {
        RenderHistogram(out, s.name, s.labels, *s.histogram);
      }
    }
  }
  return out;
}

Registry& Process() {
  static Registry registry;
  return registry;
}

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeHelp(const std::string& help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SecondsText(std::uint64_t micros) {
  std::string text = std::to_string(micros / 1'000'000);
  std::string fraction = std::to_string(micros % 1'000'000);
  if (fraction == "0") return text;
  fraction.insert(0, 6 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return text + '.' + fraction;
}

}  // namespace tovik::metrics
