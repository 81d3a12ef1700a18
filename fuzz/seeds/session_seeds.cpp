// Seeds for the session decoders: headers, packed blocks, pushed files and
// web notices as a server would send them.
#include <string>

#include "seeds.h"
#include "wire/file_record.h"
#include "wire/packed_block.h"
#include "wire/session_header.h"
#include "wire/web_notice.h"

using namespace tovik::wire;
using tovik::fuzz::Seed;

namespace {
Seed SomeText(std::size_t n) {
  Seed out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("SH600100 10.50 "[i % 15]);
  return out;
}
}  // namespace

TOVIK_FUZZ_SEEDS(session_header_fuzz) {
  SessionHeader login;
  login.req_type = RT_LOGIN;
  login.user_no = "guest";
  login.password = "pw";
  login.text_arg = VersionText(7);
  const auto a = WriteSessionHeader(login);
  out.emplace_back(a.begin(), a.end());
  SessionHeader reply;
  reply.req_type = RT_QUOTES;
  reply.data_type = 0x3F001234;
  reply.data_len = 5000;
  reply.stamp = 8001;
  const auto b = WriteSessionHeader(reply);
  out.emplace_back(b.begin(), b.end());
}

TOVIK_FUZZ_SEEDS(packed_block_fuzz) {
  for (std::size_t n : {1u, 100u, 5000u}) {
    Seed arbitrary = PackBlock(SomeText(n));
    arbitrary.insert(arbitrary.begin(), 1);  // odd first byte: the block as it is
    out.push_back(arbitrary);
    Seed mutated = SomeText(n);
    mutated.insert(mutated.begin(), {0, 0, 0, 0, 0});  // even: pack, then mutate
    out.push_back(mutated);
  }
}

TOVIK_FUZZ_SEEDS(file_record_fuzz) {
  const Seed data = SomeText(20);
  out.push_back(WriteFileRecord(1, 0, 2, "", "quote.txt", data));
  out.push_back(WriteFileRecord(4, 3, 1, "C:\\Stock", "setup.bin", data));
  out.push_back(WriteFileRecord(1, 0, 3, "", "600100.tovikx", data));
}

TOVIK_FUZZ_SEEDS(web_notice_fuzz) {
  out.push_back(WriteWebNotice({12, "http://127.0.0.1/notice.htm"}));
}
