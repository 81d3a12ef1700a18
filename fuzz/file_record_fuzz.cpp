// A parsed pushed file never points outside its payload, always has a plain
// name, and writes back to a record that parses the same.
#include <cstdint>

#include "fuzz_check.h"
#include "wire/file_record.h"

using namespace tovik::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes payload(data, size);
  const FileRecordResult result = ParseFileRecord(payload);
  if (!result.record) return 0;
  const FileRecord& r = *result.record;
  FUZZ_CHECK(size >= kFileRecordHeaderSize);
  FUZZ_CHECK(r.data.data() == data + kFileRecordHeaderSize);
  FUZZ_CHECK(r.data.size() <= size - kFileRecordHeaderSize);
  FUZZ_CHECK(IsPlainFileName(r.file_name));
  const auto written =
      WriteFileRecord(r.action, r.target, r.folder, r.folder_path, r.file_name, r.data);
  const auto again = ParseFileRecord(written).record;
  FUZZ_CHECK(again && again->file_name == r.file_name && again->folder_path == r.folder_path &&
             again->action == r.action && again->target == r.target && again->folder == r.folder &&
             again->data.size() == r.data.size());
  return 0;
}
