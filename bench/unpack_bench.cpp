// Unpacking a reply's payload is the program's main cost per reply. This
// measures the unpacker (libdeflate, with its zlib fallback) side by side
// with a plain zlib inflate of the same blocks, in one run, and prints the
// speed ratio. Blocks are realistic quote blocks packed at level 1, as the
// quote server sends them: 5,000 records (550 KB) and a full 2,000,000 bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wire/market_blocks.h"
#include "wire/packed_block.h"

namespace {

using tovik::wire::BlockUnpacker;
using tovik::wire::QuoteRecord;

// A quote block as a trading session produces it: a count, then one record
// per stock with prices near their previous close, five order-book levels a
// few ticks apart and volumes in round lots.
std::vector<std::uint8_t> QuoteBlock(std::size_t raw_size) {
  using namespace tovik::wire;
  const std::size_t count = (raw_size - kCountSize) / kQuoteRecordSize;
  std::vector<std::uint8_t> block(raw_size, 0);
  PutI32(block, 0, static_cast<std::int32_t>(count));
  std::mt19937 rng(20090513);
  static const char* kNameSyllables[] = {"\xD6\xD0", "\xB9\xFA", "\xC9\xCF", "\xBA\xA3",
                                         "\xD2\xF8", "\xD0\xD0", "\xB5\xE7", "\xC1\xA6"};
  for (std::size_t i = 0; i < count; ++i) {
    QuoteRecord q;
    q.time = 1242183600 + static_cast<std::int32_t>(rng() % 60);
    const bool shanghai = i % 2 == 0;
    q.market = shanghai ? kMarketSh : kMarketSz;
    char code[8];
    std::snprintf(code, sizeof code, "%06u",
                  static_cast<unsigned>((shanghai ? 600000 : 1) + i / 2));
    q.code = code;
    for (int s = 0; s < 4; ++s) q.name += kNameSyllables[rng() % 8];
    q.decimals = 2;
    q.prev_close = 300 + static_cast<std::int32_t>(rng() % 5000);
    const auto near = [&](int spread) {
      return q.prev_close +
             static_cast<std::int32_t>(rng() % static_cast<unsigned>(2 * spread + 1)) - spread;
    };
    q.latest = near(q.prev_close / 10);
    q.open = near(q.prev_close / 20);
    q.high = std::max({q.latest, q.open, near(q.prev_close / 10)});
    q.low = std::min({q.latest, q.open, near(q.prev_close / 10)});
    q.volume = static_cast<float>((rng() % 200000) * 100);
    q.amount = q.volume * static_cast<float>(q.latest) / 100.0f;
    for (std::size_t level = 0; level < kLevels; ++level) {
      const auto step = static_cast<std::int16_t>(level + 1);
      q.bid_offsets[level] = static_cast<std::int16_t>(-step);
      q.ask_offsets[level] = step;
      q.bid_volumes[level] = static_cast<float>((rng() % 500) * 100);
      q.ask_volumes[level] = static_cast<float>((rng() % 500) * 100);
    }
    WriteQuoteRecord(MutableBytes(block).subspan(kCountSize + i * kQuoteRecordSize), q);
  }
  return block;
}

struct Case {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> packed;
};

const Case& CaseOfSize(std::size_t raw_size) {
  static std::map<std::size_t, Case> cases;
  auto it = cases.find(raw_size);
  if (it == cases.end()) {
    Case c;
    c.raw = QuoteBlock(raw_size);
    c.packed = tovik::wire::PackBlock(c.raw, tovik::wire::PackLevel::kFastest);
    it = cases.emplace(raw_size, std::move(c)).first;
  }
  return it->second;
}

std::size_t RawSizeOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void BM_UnpackBlock(benchmark::State& state) {
  const Case& c = CaseOfSize(RawSizeOf(state));
  BlockUnpacker unpacker;
  std::vector<std::uint8_t> out(tovik::wire::kReceiveBufferSize);
  for (auto _ : state) {
    const std::size_t n = unpacker.Unpack(c.packed, out);
    if (n != c.raw.size()) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.raw.size()));
}

void BM_ZlibInflate(benchmark::State& state) {
  const Case& c = CaseOfSize(RawSizeOf(state));
  BlockUnpacker unpacker;
  std::vector<std::uint8_t> out(tovik::wire::kReceiveBufferSize);
  for (auto _ : state) {
    const std::size_t n = unpacker.UnpackWithZlib(c.packed, out);
    if (n != c.raw.size()) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.raw.size()));
}

constexpr std::int64_t kQuoteBlock5000 = 4 + 5000 * 110;
constexpr std::int64_t kFullBlock = 2'000'000;
BENCHMARK(BM_UnpackBlock)->Arg(kQuoteBlock5000)->Arg(kFullBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZlibInflate)->Arg(kQuoteBlock5000)->Arg(kFullBlock)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then zlib's time over the unpacker's per block size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      // CPU time: the ratio should not depend on what else the machine runs.
      times_[name.substr(slash + 1)][name.substr(0, slash)] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, by_name] : times_) {
      const auto fast = by_name.find("BM_UnpackBlock");
      const auto zlib = by_name.find("BM_ZlibInflate");
      if (fast == by_name.end() || zlib == by_name.end()) continue;
      std::printf("raw size %s: unpacker %.1f us, zlib %.1f us (CPU), speed ratio %.2f\n",
                  size.c_str(), fast->second, zlib->second, zlib->second / fast->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
