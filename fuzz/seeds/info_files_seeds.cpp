// Seeds for the info-mine decoders: notes as the server stages them, news
// text blocks, and a news file name.
#include "infofiles/info_test_bytes.h"
#include "seeds.h"

using namespace tovik::infofiles::testbytes;

TOVIK_FUZZ_SEEDS(info_files_fuzz) {
  Note note;
  out.push_back(NoteBytes(note));
  note.label = "SZ000001";
  note.title = std::string(69, 'T');
  note.text = std::string(kGbkZhongWen) + " text";
  out.push_back(NoteBytes(note));
  note.label = "SH60010";  // 7 characters: refused
  out.push_back(NoteBytes(note));
  out.push_back(NewsBlock("News\\" + std::string(kGbkZhongWen) + ".txt", "news text"));
  out.push_back(NewsBlock("News\\title.TXT", "cut", 6, 1000));
  out.push_back(BytesOf("News\\" + std::string(62, 'a') + std::string(kGbkZhongWen) + ".txt"));
}
