// tovik-tap --health: the running program's health counters, fetched once
// from the metrics address it keeps in its state store.
#pragma once

#include <filesystem>
#include <ostream>

namespace tovik::sdk {

// GETs /metrics from the address in the state folder's registry and prints
// the text to `out`. Returns 0, or 1 after a message on `err` when no
// program serves metrics there.
int PrintHealth(const std::filesystem::path& state_dir, std::ostream& out, std::ostream& err);

}  // namespace tovik::sdk
