// libFuzzer program of the request start lines the attack-surface probes
// capture: any bytes as the value of HttpRequestStartLine.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/inbound_http/inbound_http_actor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ULONG method = 0;
    std::u16string path;
    const bool parsed = ParseHttpRequestStartLine(data, static_cast<ULONG>(size), &method, &path);
    if (method > HTTP_METHOD_PATCH || (!parsed && !path.empty()) || path.size() > size) {
        __builtin_trap();
    }
    return 0;
}
