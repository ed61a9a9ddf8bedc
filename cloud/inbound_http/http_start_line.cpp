// The start line of a captured HTTP request: method, path and version.

#define QV_TRACE_FACILITY 4

#include <cstring>

#include "cloud/inbound_http/inbound_http_actor.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

struct MethodName {
    const char *Text;
    ULONG Code;
};
constexpr MethodName kMethods[] = {
    {"GET", HTTP_METHOD_GET},         {"HEAD", HTTP_METHOD_HEAD},   {"POST", HTTP_METHOD_POST},
    {"PUT", HTTP_METHOD_PUT},         {"DELETE", HTTP_METHOD_DELETE}, {"OPTIONS", HTTP_METHOD_OPTIONS},
    {"CONNECT", HTTP_METHOD_CONNECT}, {"TRACE", HTTP_METHOD_TRACE}, {"PATCH", HTTP_METHOD_PATCH},
};

} // namespace

bool ParseHttpRequestStartLine(const UCHAR *value, ULONG length, ULONG *method, std::u16string *path)
{
    *method = HTTP_METHOD_NONE;
    path->clear();
    if (length < 4) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Too small HttpRequestLine: '%d'", static_cast<int>(length));
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not parse HttpRequestStartLine (%u bytes)", length);
        return false;
    }
    const char *line = reinterpret_cast<const char *>(value);
    const ULONG size = length - 3; // without CR LF NUL
    auto find = [&](ULONG from) -> ULONG {
        for (ULONG i = from; i < size; ++i) {
            if (line[i] == ' ') {
                return i;
            }
        }
        return size;
    };
    const ULONG first = find(0);
    const ULONG second = first < size ? find(first + 1) : size;
    const ULONG third = second < size ? find(second + 1) : size;
    const ULONG versionLength = second < size ? third - (second + 1) : 0;
    if (first == size || first == 0 || second == size || second == first + 1 || second + 1 >= size ||
        versionLength != 8) {
        // The line itself may carry credentials; only its size is logged.
        QV_TRACE(TRACE_LEVEL_WARNING, "HttpRequestStartLine is non conformant (%u bytes)", size);
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not parse HttpRequestStartLine (%u bytes)", length);
        return false;
    }
    const char *version = line + second + 1;
    if (memcmp(version, "HTTP/1.0", 8) != 0 && memcmp(version, "HTTP/1.1", 8) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid HTTP Prefix/Version in HttpRequestStartLine");
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not parse HttpRequestStartLine (%u bytes)", length);
        return false;
    }
    for (const MethodName &name : kMethods) {
        if (strlen(name.Text) == first && memcmp(line, name.Text, first) == 0) {
            *method = name.Code;
        }
    }
    if (*method == HTTP_METHOD_NONE) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid HttpMethod in HttpRequestStartLine (%u bytes)", first);
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not parse HttpRequestStartLine (%u bytes)", length);
        return false;
    }
    const ULONG pathBytes = second - (first + 1);
    std::u16string wide(pathBytes, u'\0');
    ULONG written = 0;
    const NTSTATUS status = RtlUTF8ToUnicodeN(reinterpret_cast<PWSTR>(wide.data()), pathBytes * sizeof(WCHAR),
                                              &written, line + first + 1, pathBytes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Error %!STATUS! converting HttpPath (%u bytes)", status, pathBytes);
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not parse HttpRequestStartLine (%u bytes)", length);
        return false;
    }
    wide.resize(written / sizeof(WCHAR));
    *path = std::move(wide);
    return true;
}

