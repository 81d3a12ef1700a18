// Writes the seed corpus of every fuzz target into <dir>/<target>/seed-N.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "seeds.h"

namespace tovik::fuzz {
std::map<std::string, SeedWriter>& SeedWriters() {
  static std::map<std::string, SeedWriter> writers;
  return writers;
}
}  // namespace tovik::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovik_fuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  for (const auto& [target, writer] : tovik::fuzz::SeedWriters()) {
    std::vector<tovik::fuzz::Seed> seeds;
    writer(seeds);
    const auto dir = root / target;
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream file(dir / ("seed-" + std::to_string(i)), std::ios::binary);
      file.write(reinterpret_cast<const char*>(seeds[i].data()),
                 static_cast<std::streamsize>(seeds[i].size()));
    }
  }
  return 0;
}
