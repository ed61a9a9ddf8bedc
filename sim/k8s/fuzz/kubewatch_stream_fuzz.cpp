// The watcher's readers over outside bytes. The first byte picks the split
// points of the rest, which is fed as an HTTP response in pieces; the body
// is split into lines, each read as a watch event and applied to a pod
// table, and the whole body is also read as a pod list and relisted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/k8s/watch_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    kubewatch::HttpResponse response;
    kubewatch::LineSplitter lines;
    kubewatch::PodTable table;
    std::string all;
    std::string body;
    for (size_t at = 0; at < input.size(); at += piece) {
        response.Feed(input.substr(at, piece), &body);
        if (!lines.Feed(body)) {
            break;
        }
        all += body;
        body.clear();
        std::string line;
        while (lines.Next(&line)) {
            kubewatch::WatchEvent event;
            if (kubewatch::ParseWatchEvent(line, &event)) {
                for (const auto &[id, pod] : table.Apply(event)) {
                    (void)kubewatch::EncodePodEvent(id, pod);
                }
            }
        }
    }
    response.Close();
    std::vector<kubewatch::Pod> pods;
    std::string version;
    if (kubewatch::ParsePodList(all, &pods, &version)) {
        (void)table.Relist(pods, true);
    }
    (void)kubewatch::ParseInterval(input.substr(0, 24));
    return 0;
}
