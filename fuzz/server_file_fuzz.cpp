// The server file loader on arbitrary files and on valid blocks of arbitrary
// records. The table must stay within its 66 entries with one list line per
// entry, numbered without gaps; a valid block must load exactly the marked
// records that pass the carrier filter. The first input byte picks the
// filter (low two bits) and whether the rest is a file or records to pack.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "servers/server_table.h"
#include "wire/packed_block.h"

using namespace tovik::servers;
using tovik::wire::Bytes;
using tovik::wire::GetI32;

namespace {

ServerTable StartingTable() {
  ServerTable table;
  for (int i = 0; i < 3; ++i) table.Append({0, "S", 0x7F000001u, 3743, 1, 0}, "line");
  return table;
}

void CheckTableShape(const ServerTable& table) {
  FUZZ_CHECK(table.Count() >= 0 && table.Count() <= kMaxServers);
  FUZZ_CHECK(table.Lines().size() == static_cast<std::size_t>(table.Count()));
  for (int i = 0; i < table.Count(); ++i) {
    FUZZ_CHECK(table.Entry(i).index == i);
    FUZZ_CHECK(table.Entry(i).name.size() <= kServerNameMax);
  }
}

void CheckRoundTrip(Bytes record) {
  const auto decoded = DecodeServerEntry(record);
  if (record.size() < kServerEntrySize) {
    FUZZ_CHECK(!decoded);
    return;
  }
  FUZZ_CHECK(decoded);
  const auto encoded = EncodeServerEntry(decoded->entry, decoded->valid_mark);
  const auto again = DecodeServerEntry(encoded);
  FUZZ_CHECK(again && again->entry == decoded->entry && again->valid_mark == decoded->valid_mark);
}

bool Passes(std::int32_t carrier, int filter) {
  return filter == 0 || (filter == 1 && carrier == 1) || (filter == 2 && carrier == 2);
}

// The marked records among the first 66 and how many of them pass.
void CheckPackedRecords(Bytes raw, int filter) {
  std::size_t marked = 0;
  int passing = 0;
  for (std::size_t at = 0, n = 0; at + kServerEntrySize <= raw.size() && n < kMaxServers;
       at += kServerEntrySize, ++n) {
    if (GetI32(raw, at + 41) != kValidMark) continue;
    ++marked;
    if (Passes(GetI32(raw, at + 33), filter)) ++passing;
  }
  ServerTable table = StartingTable();
  const std::vector<std::uint8_t> block = tovik::wire::PackBlock(raw);
  const ServerFileResult result = LoadServerFileBytes(block, filter, table);
  CheckTableShape(table);
  FUZZ_CHECK(result != ServerFileResult::kDamaged);
  if (marked == 0) {
    FUZZ_CHECK(result == ServerFileResult::kNoValidRecord && table.Count() == 3);
  } else {
    FUZZ_CHECK(result == ServerFileResult::kLoaded && table.Count() == passing);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int filter = data[0] & 3;
  const Bytes rest(data + 1, size - 1);
  CheckRoundTrip(rest.first(std::min(rest.size(), kServerEntrySize)));
  if (data[0] & 4) {
    CheckPackedRecords(rest, filter);
    return 0;
  }
  ServerTable table = StartingTable();
  const ServerFileResult result = LoadServerFileBytes(rest, filter, table);
  CheckTableShape(table);
  if (result == ServerFileResult::kNoValidRecord) FUZZ_CHECK(table.Count() == 3);
  return 0;
}
