#pragma once
// The runtime's view of telemetry: counter arrays, controllers and the root, as
// abstract interfaces that the health library implements and start-up installs
// with QvInstallTelemetryServices.

#include "runtime/base/ntstatus.h"
#include "runtime/base/referenced.h"
#include "runtime/base/services.h"
#include "runtime/base/types.h"

// Interface id under which a component hands out its ITelemetryComponent.
inline constexpr ULONG IID_ITelemetryController = 41000;

// Generation of the system controllers; walks for any generation visit them.
inline constexpr ULONG TELEMETRY_SYSTEM_GENERATION = 0xFFFFFFFF;

// Pool tags of the telemetry framework ("Te00" to "Te22"): index 1630 + n.
enum : ULONG {
    QV_TAG_TELEMETRY_NAME = 1630,       // "Te00": controller names
    QV_TAG_TELEMETRY_NODE = 1631,       // "Te01": naming-context nodes
    QV_TAG_TELEMETRY_CONTROLLER = 1632, // "Te02"
    QV_TAG_TELEMETRY_NAMESPACE = 1633,  // "Te03"
    QV_TAG_TELEMETRY_PATH = 1634,       // "Te04": built controller paths
    QV_TAG_TELEMETRY_CHUNK = 1635,      // "Te05": counter chunks and slots
    QV_TAG_TELEMETRY_DIRECTORY = 1636,  // "Te06": directories and chunk pointers
    QV_TAG_TELEMETRY_LIST = 1639,       // "Te09": published-list and snapshot entries
    QV_TAG_TELEMETRY_CONTEXT = 1640,    // "Te10": the telemetry context and controller holders
    QV_TAG_TELEMETRY_SYSTEM = 1652,     // "Te22": system controllers
};

// Kinds of counter array.
inline constexpr UCHAR COUNTER_ARRAY_GROWABLE = 1;
inline constexpr UCHAR COUNTER_ARRAY_FIXED = 2;

// Distance between two counter cells of one chunk: one counter per cache line.
inline constexpr size_t TELEMETRY_COUNTER_STRIDE = 64;

// Types of a ReferencedValue.
enum : UCHAR {
    REFERENCED_VALUE_NONE = 0,
    REFERENCED_VALUE_INTEGER = 1,
    REFERENCED_VALUE_TEXT = 2,    // up to 8 ASCII characters, first in the lowest byte (pool tags)
    REFERENCED_VALUE_BUFFER = 3,  // a ReferencedSizedBuffer holding one reference
    REFERENCED_VALUE_STRING = 4,  // a ReferencedUnicodeString holding one reference
};

// A small typed key: a 64-bit value and its type. Types 3 and 4 own one
// reference; ReferencedValueCopy adds one, ReferencedValueClear drops it.
struct ReferencedValue {
    ULONG64 m_Value;
    UCHAR m_Type;
};

inline ReferencedValue ReferencedValueInteger(ULONG64 value) { return {value, REFERENCED_VALUE_INTEGER}; }
inline ReferencedValue ReferencedValueText(ULONG64 packed) { return {packed, REFERENCED_VALUE_TEXT}; }
// Borrows the caller's reference: pass it to AddCounter (which takes its own)
// and release the string afterwards as usual.
inline ReferencedValue ReferencedValueString(ReferencedUnicodeString *string)
{
    return {reinterpret_cast<ULONG64>(string), REFERENCED_VALUE_STRING};
}
inline ReferencedValue ReferencedValueBuffer(ReferencedSizedBuffer *buffer)
{
    return {reinterpret_cast<ULONG64>(buffer), REFERENCED_VALUE_BUFFER};
}

inline ReferencedUnicodeString *ReferencedValueGetString(const ReferencedValue *value)
{
    return value->m_Type == REFERENCED_VALUE_STRING ? reinterpret_cast<ReferencedUnicodeString *>(value->m_Value)
                                                    : nullptr;
}
inline ReferencedSizedBuffer *ReferencedValueGetBuffer(const ReferencedValue *value)
{
    return value->m_Type == REFERENCED_VALUE_BUFFER ? reinterpret_cast<ReferencedSizedBuffer *>(value->m_Value)
                                                    : nullptr;
}

// Drops what the value holds and leaves it empty.
inline void ReferencedValueClear(ReferencedValue *value)
{
    if (ReferencedUnicodeString *string = ReferencedValueGetString(value)) {
        ReferencedUnicodeString::Release(string);
    } else if (ReferencedSizedBuffer *buffer = ReferencedValueGetBuffer(value)) {
        ReferencedSizedBuffer::Release(buffer);
    }
    value->m_Value = 0;
    value->m_Type = REFERENCED_VALUE_NONE;
}

// Replaces the destination's content with a copy of the source.
inline void ReferencedValueCopy(ReferencedValue *destination, const ReferencedValue *source)
{
    if (destination == source) {
        return;
    }
    if (ReferencedUnicodeString *string = ReferencedValueGetString(source)) {
        ReferencedUnicodeString::AddRef(string);
    } else if (ReferencedSizedBuffer *buffer = ReferencedValueGetBuffer(source)) {
        ReferencedSizedBuffer::AddRef(buffer);
    }
    ReferencedValueClear(destination);
    *destination = *source;
}

// A named, reference-counted array of signed 64-bit counters. Add, Set and
// GetCounter never lock; only AddCounter does.
class ITelemetryCounterArray {
public:
    virtual ULONG AddRef() = 0;
    // Frees the array with the last reference.
    virtual ULONG Release() = 0;
    virtual ULONG GetRefCount() = 0;
    // No reference added.
    virtual ReferencedUnicodeString *GetName() = 0;
    virtual ULONG GetCapacity() = 0;
    virtual ULONG GetCounterCount() = 0;
    // Adds a counter under the key (an equal key gives its existing index).
    // The array takes its own reference to a string or buffer key.
    virtual NTSTATUS AddCounter(const ReferencedValue *context, ULONG *index) = 0;
    virtual NTSTATUS Add(ULONG index, LONG64 delta) = 0;
    virtual NTSTATUS Reset(ULONG index) = 0;
    virtual NTSTATUS Set(ULONG index, LONG64 value) = 0;
    // With a context, it receives a copy of the counter's key.
    virtual NTSTATUS GetCounter(ULONG index, LONG64 *value, ReferencedValue *context) = 0;
    // Fixed arrays: the complement of counter 0's slot address (counter i's
    // value is the last 8 bytes of the i-th 64-byte slot from there), else 0.
    virtual ULONG_PTR GetDirectCounters() = 0;
    virtual NTSTATUS SetClass(USHORT arrayClass) = 0;
    virtual USHORT GetClass() = 0;
    // The stable address of a counter's 64-bit value, null for an unknown
    // index. Valid while the holder keeps a reference to the array; the
    // holder updates it with atomic operations.
    virtual LONG64 *GetCounterCell(ULONG index) = 0;

protected:
    ~ITelemetryCounterArray() = default;
};

// The naming-context node of a controller; defined by the implementation.
struct NamingContextNode;

// What a component that owns a controller offers under interface id 41000,
// and the attach side of every controller. Counted.
class ITelemetryComponent {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual NamingContextNode *GetNamingContext() = 0;
    // Links the child under this controller (a child that already has a
    // parent stays where it is) and gives it this controller's generation.
    virtual NTSTATUS AttachChild(ITelemetryComponent *child) = 0;
    virtual void Deactivate() = 0;

protected:
    ~ITelemetryComponent() = default;
};

// A node of the telemetry tree with the counter arrays published under it.
class ITelemetryController : public ITelemetryComponent {
public:
    virtual ULONG GetRefCount() = 0;
    // The controller takes its own reference; the caller keeps its own.
    virtual NTSTATUS Publish(ITelemetryCounterArray *array) = 0;
    // Drops the controller's reference.
    virtual NTSTATUS Unpublish(ITelemetryCounterArray *array) = 0;

protected:
    ~ITelemetryController() = default;
};

// Called for each controller of a walk; a negative status stops it.
using TelemetryControllerCallback = NTSTATUS (*)(ITelemetryController *controller, void *context);

// The process-wide root of the tree, handed out counted: a holder keeps the
// tree alive across a shutdown until it releases it.
class ITelemetryNamespace {
public:
    // No reference added.
    virtual ITelemetryController *GetRootController() = 0;
    virtual NTSTATUS EnumerateControllers(ULONG generation, TelemetryControllerCallback callback, void *context) = 0;
    virtual USHORT GetVerbosity() = 0;
    virtual NTSTATUS SetVerbosity(USHORT verbosity) = 0;
    virtual void IncrementGeneration() = 0;
    virtual void DecrementGeneration() = 0;
    virtual ULONG GetGeneration() = 0;
    // Drops the caller's reference; the last one frees the tree.
    virtual ULONG Release() = 0;

protected:
    ~ITelemetryNamespace() = default;
};

// The entry points of the telemetry implementation. Every out slot must hold
// null or a reference: on success that reference is released and replaced by
// a new one the caller owns; on failure the slot is left as it was.
class ITelemetryServices {
public:
    // The system controller with this path (e.g. "QVT/System/Queue/");
    // 0xC0000225 when none matches.
    virtual NTSTATUS FindTelemetryController(PCUNICODE_STRING path, ITelemetryController **controller) = 0;
    virtual NTSTATUS FindTelemetryControllerByGeneration(ULONG generation, PCUNICODE_STRING path,
                                                         ITelemetryController **controller) = 0;
    // A new, unattached controller of this name.
    virtual NTSTATUS MakeTelemetryController(PCUNICODE_STRING name, ITelemetryController **controller) = 0;
    // A new array of rows x columns counters, all 0 (kind 2 needs exactly one
    // row); the name is copied. Nothing is to be released on failure.
    virtual NTSTATUS CreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                                       ULONG columns, ITelemetryCounterArray **array) = 0;
    // The root namespace with a reference the caller releases, or null and
    // 0xC00000BB. Unlike the other slots, *root is only written, never released.
    virtual NTSTATUS GetTelemetryRootNamespace(ITelemetryNamespace **root) = 0;

protected:
    ~ITelemetryServices() = default;
};

// Shorthands that answer 0xC00000BB when no implementation is installed.
inline NTSTATUS QvFindTelemetryController(PCUNICODE_STRING path, ITelemetryController **controller)
{
    ITelemetryServices *services = QvTelemetryServices();
    return services != nullptr ? services->FindTelemetryController(path, controller)
                               : STATUS_NOT_SUPPORTED;
}

inline NTSTATUS QvMakeTelemetryController(PCUNICODE_STRING name, ITelemetryController **controller)
{
    ITelemetryServices *services = QvTelemetryServices();
    return services != nullptr ? services->MakeTelemetryController(name, controller)
                               : STATUS_NOT_SUPPORTED;
}

inline NTSTATUS QvCreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                                    ULONG columns, ITelemetryCounterArray **array)
{
    ITelemetryServices *services = QvTelemetryServices();
    return services != nullptr
               ? services->CreateCounterArrayByUnicodeString(kind, tagIndex, name, rows, columns, array)
               : STATUS_NOT_SUPPORTED;
}

inline NTSTATUS QvGetTelemetryRootNamespace(ITelemetryNamespace **root)
{
    ITelemetryServices *services = QvTelemetryServices();
    if (services == nullptr) {
        *root = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    return services->GetTelemetryRootNamespace(root);
}
