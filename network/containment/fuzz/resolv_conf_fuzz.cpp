// resolv.conf text from the host: the name-server lines the DNS allowance is
// narrowed to. At most the bound is returned, each an IPv4 or IPv6 address,
// and nothing past the text is read.
#include <cstdint>
#include <cstring>
#include <memory>

#include "network/policy/allowances.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    // Not terminated, and of the input's own size, so a read past it is caught.
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(text.get(), data, size);
    }
    NameServer servers[RESOLV_CONF_MAX_NAME_SERVERS] = {};
    const ULONG count = ParseResolvConfNameServers(text.get(), size, servers);
    QV_FUZZ_CHECK(count <= RESOLV_CONF_MAX_NAME_SERVERS);
    for (ULONG i = 0; i < count; ++i) {
        QV_FUZZ_CHECK(servers[i].Family == NPM_FAMILY_IPV4 || servers[i].Family == NPM_FAMILY_IPV6);
    }
    return 0;
}
