// The recording reader on any file: it ends, and every record it gives lies
// in the file byte for byte, header (so its CRC held) and body, within the
// body limit, one after another without overlap. The input is held in
// memory (a memfd) and read through its /proc path, as a file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "recorder/recording_reader.h"

using namespace tovik::recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("recording", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  RecordingReader reader("/proc/self/fd/" + std::to_string(fd));
  const std::uint8_t* from = data;
  const std::uint8_t* const end = data + size;
  while (const auto record = reader.Next()) {
    FUZZ_CHECK(record->body.size() <= kMaxRecordBody);
    const auto header = EncodeRecordHeader(record->kind, record->stamp_ns, record->body);
    std::vector<std::uint8_t> whole(header.begin(), header.end());
    whole.insert(whole.end(), record->body.begin(), record->body.end());
    const std::uint8_t* at = std::search(from, end, whole.begin(), whole.end());
    FUZZ_CHECK(at != end);
    from = at + whole.size();
  }
  const ReadCounts& counts = reader.counts();
  FUZZ_CHECK(counts.files + counts.unreadable_files == 1);
  return 0;
}
