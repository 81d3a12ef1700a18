// Seed corpus writers. Each fuzz target gets a folder of small valid (and a
// few nearly valid) inputs, made with the project's own encoders so that no
// binary files live in the repository. A seed file registers itself with
// TOVIK_FUZZ_SEEDS(target_name) { ... out.push_back(bytes) ... }.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tovik::fuzz {

using Seed = std::vector<std::uint8_t>;
using SeedWriter = std::function<void(std::vector<Seed>& out)>;

std::map<std::string, SeedWriter>& SeedWriters();

struct SeedRegistration {
  SeedRegistration(const std::string& target, SeedWriter writer) {
    SeedWriters().emplace(target, std::move(writer));
  }
};

}  // namespace tovik::fuzz

#define TOVIK_FUZZ_SEEDS(target)                                                                \
  static void TovikSeeds_##target(std::vector<::tovik::fuzz::Seed>& out);                       \
  static ::tovik::fuzz::SeedRegistration tovik_seed_registration_##target(#target,              \
                                                                          TovikSeeds_##target); \
  static void TovikSeeds_##target(std::vector<::tovik::fuzz::Seed>& out)
