#include "tap_health.h"

#include <httplib.h>

#include <exception>
#include <string>

#include "metrics/metrics_endpoint.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"

namespace tovik::sdk {

namespace {
constexpr int kNoMetrics = 1;
constexpr time_t kTimeoutSeconds = 5;
}  // namespace

int PrintHealth(const std::filesystem::path& state_dir, std::ostream& out, std::ostream& err) {
  std::string text;
  try {
    text = settings::SettingsStore(state_dir).ReadSettingString(settings::kMetricsAddress);
  } catch (const std::exception& error) {
    err << "tovik-tap: cannot read the program's settings in " << state_dir << ": " << error.what()
        << "\n";
    return kNoMetrics;
  }
  const auto address = metrics::ParseEndpointAddress(text);
  if (!address) {
    err << "tovik-tap: no program serves metrics (start it with --metrics ADDRESS:PORT)\n";
    return kNoMetrics;
  }
  httplib::Client client(address->host, address->port);
  client.set_connection_timeout(kTimeoutSeconds, 0);
  client.set_read_timeout(kTimeoutSeconds, 0);
  const auto result = client.Get("/metrics");
  if (!result || result->status != 200) {
    err << "tovik-tap: no program serves metrics at " << address->Text() << " ("
        << (result ? "HTTP " + std::to_string(result->status) : httplib::to_string(result.error()))
        << ")\n";
    return kNoMetrics;
  }
  out << result->body;
  return 0;
}

}  // namespace tovik::sdk
