#include "metrics/metrics_endpoint_module.h"

extern "C" __attribute__((visibility("default"))) tovik::metrics::Endpoint*
tovik_make_metrics_endpoint(const tovik::metrics::Registry& registry) {
  return new tovik::metrics::MetricsEndpoint(registry);
}
