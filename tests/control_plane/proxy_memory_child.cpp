// Child process of the proxy memory test: one proxied GET through the real proxy body, with
// the peak resident size before and after, so the parent's own memory (the fake server's
// copy of the body) is not counted.
//
//   proxy_memory_child <control-plane origin> <CA file> <route>
//   prints {"ok":bool,"replyBytes":N,"baselineKiB":N,"peakKiB":N}
#include "zorva/control_plane/proxy.hpp"

#include <sys/resource.h>

#include <cstdio>

namespace {
long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    net::HttpClientOptions options;
    options.ca_file = argv[2];
    auto client = net::HttpClient::create(options);
    if (!client) return 3;
    // Warm up the TLS stack so its one-time allocations are part of the baseline.
    control_plane::ControlRequest warm{"GET", "/echo", {}, std::nullopt};
    (void)control_plane::control_request(**client, argv[1], warm);

    long baseline = peak_kib();
    control_plane::ControlRequest request{"GET", argv[3], {}, std::nullopt};
    auto reply = control_plane::control_request(**client, argv[1], request);
    long peak = peak_kib();
    std::printf(R"({"ok":%s,"replyBytes":%zu,"baselineKiB":%ld,"peakKiB":%ld})" "\n", reply ? "true" : "false",
                reply ? reply->size() : 0, baseline, peak);
    return 0;
}
