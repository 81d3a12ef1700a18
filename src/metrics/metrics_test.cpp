#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tovik::metrics {
namespace {

TEST(MetricsText, CountersWithAndWithoutLabelsShareOneFamily) {
  Registry registry;
  registry.AddCounter("tovik_logins_total", "Logins by result.", {{"result", "accepted"}}).Add(3);
  registry.AddCounter("tovik_logins_total", "ignored", {{"result", "refused"}}).Add();
  registry.AddCounter("tovik_bytes_in_total", "Bytes read.").Add(65);
  EXPECT_EQ(registry.Render(),
            "# HELP tovik_logins_total Logins by result.\n"
            "# TYPE tovik_logins_total counter\n"
            "tovik_logins_total{result=\"accepted\"} 3\n"
            "tovik_logins_total{result=\"refused\"} 1\n"
            "# HELP tovik_bytes_in_total Bytes read.\n"
            "# TYPE tovik_bytes_in_total counter\n"
            "tovik_bytes_in_total 65\n");
}

TEST(MetricsText, RegisteringAgainGivesTheSameMetric) {
  Registry registry;
  Counter& first = registry.AddCounter("c", "h", {{"kind", "quotes"}});
  Counter& again = registry.AddCounter("c", "h", {{"kind", "quotes"}});
  EXPECT_EQ(&first, &again);
  EXPECT_NE(&first, &registry.AddCounter("c", "h", {{"kind", "ticks"}}));
  EXPECT_EQ(&registry.AddHistogram("h", "x"), &registry.AddHistogram("h", "x"));
}

TEST(MetricsText, BadNamesAndMixedTypesAreRefused) {
  Registry registry;
  registry.AddCounter("taken", "h");
  EXPECT_THROW(registry.AddHistogram("taken", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("1st", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("has space", "h"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("ok", "h", {{"bad-label", "x"}}), std::invalid_argument);
  EXPECT_THROW(registry.AddHistogram("ok2", "h", {{"le", "1"}}), std::invalid_argument);
}

// Observations on, just above and far beyond the edges; the rendering is
// cumulative and ends in +Inf, the sum is in seconds.
TEST(MetricsText, HistogramBucketsEdgesSumAndCount) {
  Registry registry;
  Histogram& h = registry.AddHistogram("tovik_reply_latency_seconds", "Request to reply.",
                                       {{"kind", "quotes"}});
  h.ObserveMicros(0);           // first bucket
  h.ObserveMicros(10);          // on the first edge: still the first bucket
  h.ObserveMicros(11);          // just above: the 25 µs bucket
  h.ObserveMicros(1'000'000);   // on the 1 s edge
  h.ObserveMicros(60'000'000);  // beyond 10 s: +Inf only
  const std::string text = registry.Render();
  const char* const lines[] = {
      "# TYPE tovik_reply_latency_seconds histogram\n",
      "tovik_reply_latency_seconds_bucket{kind=\"quotes\",le=\"0.00001\"} 2\n",
      "tovik_reply_latency_seconds_bucket{kind=\"quotes\",le=\"0.000025\"} 3\n",
      "tovik_reply_latency_seconds_bucket{kind=\"quotes\",le=\"0.5\"} 3\n",
      "tovik_reply_latency_seconds_bucket{kind=\"quotes\",le=\"1\"} 4\n",
      "tovik_reply_latency_seconds_bucket{kind=\"quotes\",le=\"10\"} 4\n",
      "tovik_reply_latency_seconds_bucket{kind=\"quotes\",le=\"+Inf\"} 5\n",
      "tovik_reply_latency_seconds_sum{kind=\"quotes\"} 61.000021\n",
      "tovik_reply_latency_seconds_count{kind=\"quotes\"} 5\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // One line per edge, +Inf, sum and count, after HELP and TYPE.
  std::size_t line_count = 0;
  for (char ch : text) line_count += ch == '\n';
  EXPECT_EQ(line_count, 2 + Histogram::kUpperEdgesMicros.size() + 1 + 2);
}

TEST(MetricsText, SecondsText) {
  struct Case {
    std::uint64_t micros;
    const char* text;
  };
  const Case cases[] = {{0, "0"},           {1, "0.000001"},          {10, "0.00001"},
                        {25, "0.000025"},   {2'500, "0.0025"},        {1'000'000, "1"},
                        {2'500'000, "2.5"}, {10'000'001, "10.000001"}};
  for (const Case& c : cases) EXPECT_EQ(SecondsText(c.micros), c.text) << c.micros;
}

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  Registry registry;
  registry.AddCounter("c", "a \\ help\nline \"quoted\"", {{"peer", "a\\b\"c\"\nd"}}).Add();
  EXPECT_EQ(registry.Render(),
            "# HELP c a \\\\ help\\nline \"quoted\"\n"
            "# TYPE c counter\n"
            "c{peer=\"a\\\\b\\\"c\\\"\\nd\"} 1\n");
}

TEST(MetricsText, EdgesRiseStrictly) {
  for (std::size_t i = 1; i < Histogram::kUpperEdgesMicros.size(); ++i) {
    EXPECT_LT(Histogram::kUpperEdgesMicros[i - 1], Histogram::kUpperEdgesMicros[i]);
  }
}

}  // namespace
}  // namespace tovik::metrics
