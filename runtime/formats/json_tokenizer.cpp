#include "runtime/formats/json_tokenizer.h"

#include "runtime/base/trace.h"
#include "runtime/formats/json_token_scan.h"

NTSTATUS JsonScanFailure(ULONG Kind, ULONG Offset, char Byte)
{
    switch (Kind) {
    case JSON_SCAN_NULL_BUFFER:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid null Buffer");
        break;
    case JSON_SCAN_TOO_LONG:
        QV_TRACE(TRACE_LEVEL_ERROR, "JsonBuffer too long");
        break;
    case JSON_SCAN_UNHANDLED:
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON: unhandled character: %c", Byte);
        break;
    case JSON_SCAN_TOO_DEEP:
    case JSON_SCAN_UNBALANCED:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid nesting is detected in JSON: %d", static_cast<int>(Offset));
        return STATUS_UNSUCCESSFUL;
    case JSON_SCAN_MISMATCH:
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON object/array start and end mismatch: %d", static_cast<int>(Offset));
        return STATUS_UNSUCCESSFUL;
    default:
        break;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "JSON: parse error at offset: %u", Offset);
    return STATUS_INVALID_PARAMETER;
}

void JsonScanNoteFraction() { QV_TRACE(TRACE_LEVEL_ERROR, "JSON: unsupported floating point number"); }

namespace {

struct CallbackSink {
    JSON_TOKEN_CALLBACK Callback;
    void *Context;
    void operator()(ULONG type, const char *key, ULONG keyLength, const char *value, ULONG valueLength,
                    ULONG64 number) const
    {
        Callback(Context, type, key, keyLength, value, valueLength, number);
    }
};

} // namespace

NTSTATUS JsonParse(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context)
{
    if (Callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CallbackSink sink = {Callback, Context};
    return qv::json::ScanDocument<false>(Buffer, Length, sink);
}

NTSTATUS JsonParseWithPointers(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context)
{
    if (Callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CallbackSink sink = {Callback, Context};
    return qv::json::ScanDocument<true>(Buffer, Length, sink);
}
