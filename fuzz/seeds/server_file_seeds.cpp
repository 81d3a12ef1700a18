// Seeds for the server file loader: files of a few servers, as the vendor's
// installer and the test quote server write them, and the same records
// given bare for packing.
#include <array>
#include <vector>

#include "seeds.h"
#include "servers/server_table.h"

using namespace tovik::servers;
using tovik::fuzz::Seed;

namespace {

std::vector<ServerEntry> SomeServers() {
  return {
      {0, "\xd6\xf7\xd5\xbe(\xb1\xbe\xbb\xfa)", 0x7F000001u, 3743, 1, 0},  // 主站(本机)
      {1, "S2", 0x7F000002u, 3743, 2, 0},
      {2, "S3", 0x7F000003u, 22223, 3, 9},
  };
}

}  // namespace

TOVIK_FUZZ_SEEDS(server_file_fuzz) {
  const std::vector<ServerEntry> servers = SomeServers();
  for (std::uint8_t filter = 0; filter < 3; ++filter) {
    Seed file = BuildServerFile(servers);
    file.insert(file.begin(), filter);  // bit 2 clear: the bytes as a file
    out.push_back(file);
  }
  Seed records = {4 | 1};  // bit 2 set: records to pack, filter 1
  for (const ServerEntry& server : servers) {
    const auto record = EncodeServerEntry(server, server.carrier == 2 ? 0 : kValidMark);
    records.insert(records.end(), record.begin(), record.end());
  }
  out.push_back(records);
}
