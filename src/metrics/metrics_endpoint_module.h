// The metrics endpoint as the program takes it up. cpp-httplib, with the TLS
// and compression libraries it brings and the TLS set-up it runs as it loads
// (6 MB resident; 2 MB more than libcurl's own use of them), is needed only
// with --metrics: the endpoint is a module of the program's own
// (kEndpointModule), loaded then, whose one function (kMakeEndpoint) makes a
// MetricsEndpoint on the registry. It takes the registry's and the
// addresses' functions from the program.
#pragma once

#include "metrics/metrics_endpoint.h"

namespace tovik::metrics {

// The caller owns the result.
using MakeEndpoint = Endpoint* (*)(const Registry& registry);
inline constexpr const char* kMakeEndpoint = "tovik_make_metrics_endpoint";
inline constexpr const char* kEndpointModule = "tovik-metrics.so";

}  // namespace tovik::metrics
