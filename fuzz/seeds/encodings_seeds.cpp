// Seeds for the address, hex and time conversions: address and hex texts
// valid and nearly valid.
#include <string>

#include "seeds.h"

TOVIK_FUZZ_SEEDS(encodings_fuzz) {
  for (const std::string text : {"10.20.30.40", " 192.168.001.005\t", "255.255.255.255", "1.2.3",
                                 "FFFFFFFF", "7fffffff", "0x1", "2009-05-13 08:05:09"}) {
    out.emplace_back(text.begin(), text.end());
  }
}
