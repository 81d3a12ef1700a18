// Seeds for the recording reader: a recording as the recorder writes it
// (requests, a reply with its payload, a drop marker), the same cut short
// and with a byte changed, and a file of another version.
#include "recorder/recording_format.h"
#include "seeds.h"
#include "wire/session_header.h"

using namespace tovik::recorder;

namespace {

void Append(tovik::fuzz::Seed& out, RecordKind kind, std::uint64_t stamp,
            const tovik::fuzz::Seed& body) {
  const auto header = EncodeRecordHeader(kind, stamp, body);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

TOVIK_FUZZ_SEEDS(recording_fuzz) {
  tovik::wire::SessionHeader h;
  h.req_type = tovik::wire::RT_LOGIN;
  h.user_no = "guest";
  const auto login = tovik::wire::WriteSessionHeader(h);
  h.req_type = tovik::wire::RT_QUOTES;
  h.data_len = 20;
  const auto reply_header = tovik::wire::WriteSessionHeader(h);

  const auto file_header = EncodeFileHeader(FileHeader{1'700'000'000'000, 5'000});
  tovik::fuzz::Seed recording(file_header.begin(), file_header.end());
  Append(recording, RecordKind::kRequest, 10, {login.begin(), login.end()});
  tovik::fuzz::Seed reply(reply_header.begin(), reply_header.end());
  reply.insert(reply.end(), 20, 0x5A);
  Append(recording, RecordKind::kReply, 20, reply);
  Append(recording, RecordKind::kDropped, 30, DropMarkerBody(4));
  Append(recording, RecordKind::kRequest, 40, {login.begin(), login.end()});
  out.push_back(recording);

  tovik::fuzz::Seed cut = recording;
  cut.resize(cut.size() - 30);
  out.push_back(cut);
  tovik::fuzz::Seed changed = recording;
  changed[kFileHeaderSize + kRecordHeaderSize + 10] ^= 0x40;
  out.push_back(changed);
  tovik::fuzz::Seed other_version = recording;
  other_version[file_offset::kVersion] = 2;
  out.push_back(other_version);
}
