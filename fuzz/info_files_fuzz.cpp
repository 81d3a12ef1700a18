// The info-mine decoders on any bytes: a staged ".tovikx" note, a news text
// block, a news file name, and the records of the index files we read back
// (they may have been written by other programs). None may read past the
// input; what they take must lie inside it and obey the layouts' limits.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "infofiles/info_layout.h"

using namespace tovik::infofiles;
using tovik::wire::Bytes;

namespace {

bool Inside(Bytes part, Bytes whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  if (const auto note = ParseInfoNote(input)) {
    FUZZ_CHECK(size > kInfoFileHeaderSize);
    FUZZ_CHECK(note->text.size() == size - kInfoFileHeaderSize && Inside(note->text, input));
    FUZZ_CHECK(IsUsableLabel(note->header.label));
    FUZZ_CHECK(note->header.title.size() <= note_offset::kTitleBytes);
    const auto header = WriteInfoFileHeader(note->header);
    const auto again = ReadInfoFileHeader(header);
    FUZZ_CHECK(again && again->label == note->header.label && again->title == note->header.title &&
               again->time1 == note->header.time1 && again->item == note->header.item);
    const auto record = WriteInfoIndexRecord(DayListIndexRecord(note->header, 0, 1));
    const auto back = ReadInfoIndexRecord(record);
    FUZZ_CHECK(back && back->title.size() <= index_offset::kTitleMax && back->label.size() <= 8);
  }

  if (const auto news = DecodeNewsBlock(input)) {
    FUZZ_CHECK(Inside(news->text, input));
    FUZZ_CHECK(news->title.size() <= kNewsTitleMax);
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string title = NewsTitle(text);
  FUZZ_CHECK(title.size() <= kNewsTitleMax && title.size() <= size);

  if (const auto names = YmNamesOf(text)) FUZZ_CHECK(names->code6.size() == 6);
  if (const auto index = ReadInfoIndexRecord(input)) FUZZ_CHECK(index->title.size() <= 69);
  if (const auto cps = ReadCpsInfoRecord(input)) FUZZ_CHECK(cps->gen_path.size() <= 80);
  return 0;
}
