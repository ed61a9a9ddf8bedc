#pragma once
// InboundHttpParsingActor (class 0x400048C): on the cloud's start trigger
// it stores the trigger's request id and switches the attack-surface probes
// on, on the stop trigger it switches them off and forgets the id, and it
// turns each InboundHttpRequestSeen into InboundHttpRequestParsed (method
// and path of the start line) under the stored id. Every trigger is answered
// with InboundHttpParsingResponse. The probes are switched by the
// process-wide TriggerEventProcessor: the probes' record in
// surface_context_map and the "surface" feature of the loader.
//
// Captured request lines may carry credentials (paths with tokens), so the
// warnings about lines that do not parse name the line's length, never its
// text.

#include <string>

#include "core/config/event_ids.h"
#include "core/object.h"
#include "runtime/base/ntstatus.h"

class IBpfLoader;
class IBpfMaps;

inline constexpr ULONG CLID_InboundHttpParsingActor = 0x400048C;

// Event type numbers the actor compares, and the events it throws.
inline constexpr USHORT EVENT_TYPE_START_INBOUND_HTTP_PARSING = QvEventNumber(EVENT_START_INBOUND_HTTP_PARSING);
inline constexpr USHORT EVENT_TYPE_STOP_INBOUND_HTTP_PARSING = QvEventNumber(EVENT_STOP_INBOUND_HTTP_PARSING);
inline constexpr USHORT EVENT_TYPE_INBOUND_HTTP_REQUEST_SEEN = QvEventNumber(EVENT_INBOUND_HTTP_REQUEST_SEEN);

// The probes' configuration map (map id 520, one element at key 0) and the
// feature that loads them.
inline constexpr ULONG64 SURFACE_CONTEXT_MAP_ID = 520;
inline constexpr ULONG SURFACE_FEATURE_INDEX = 41;
inline constexpr ULONG SURFACE_MAX_REQUESTS = 500;

// The error record of a failed initialisation.
inline constexpr ULONG INBOUND_HTTP_INIT_ERROR_LINE = 1049;

// HttpMethod codes.
enum : ULONG {
    HTTP_METHOD_NONE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_DELETE = 5,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_CONNECT = 7,
    HTTP_METHOD_TRACE = 8,
    HTTP_METHOD_PATCH = 9,
};

// Parses a request's start line: the value of HttpRequestStartLine, the line
// followed by CR LF and a NUL (length counts all three). *method gets the
// code found (0 when none), *path the path when the whole line parsed.
// Returns whether it parsed.
bool ParseHttpRequestStartLine(const UCHAR *value, ULONG length, ULONG *method, std::u16string *path);

class ITriggerEventProcessor {
public:
    virtual ~ITriggerEventProcessor() = default;
    virtual NTSTATUS Initialize(ComponentContext *context) = 0;
    virtual NTSTATUS StartParsing(const UCHAR *requestId, bool parseSurfaceProbesOnly) = 0;
    virtual NTSTATUS StopParsing(const UCHAR *requestId) = 0;
};

// How the processor reaches the loader and its maps: class 0x47A in its
// context through the component model. Tests replace it with their fakes.
using SurfaceCreateRoutine = NTSTATUS (*)(ComponentContext *context, ULONG classId, ULONG interfaceId,
                                          void **object);

class TriggerEventProcessor final : public ITriggerEventProcessor {
public:
    TriggerEventProcessor() = default;
    NTSTATUS Initialize(ComponentContext *context) override;
    NTSTATUS StartParsing(const UCHAR *requestId, bool parseSurfaceProbesOnly) override;
    NTSTATUS StopParsing(const UCHAR *requestId) override;

    NTSTATUS ConfigureSurface(bool enable);
    // Null restores the component model.
    void SetCreateRoutine(SurfaceCreateRoutine routine);

    // The one instance of the process.
    static TriggerEventProcessor &Instance();

private:
    ComponentContext *m_Context = nullptr;
    SurfaceCreateRoutine m_Create = nullptr;
};

NTSTATUS CreateInboundHttpParsingActor(ComponentContext *context, IObject **object);
