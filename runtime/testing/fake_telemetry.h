#pragma once
// Telemetry services in memory, enough for the runtime's publishers: the
// system controllers "QVT/System/", "QVT/System/Queue/" and
// "QVT/System/WorkQueue/", free-standing controllers, and counter arrays with
// keyed counters in 64-byte cells (the value in the last 8 bytes). Arrays live
// in pool blocks of the tag index they were created with. There is no tree:
// AttachChild only succeeds, and there is no root namespace (0xC00000BB).
// Tests find what was published with FindCounterArray and PublishedArrays.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/text/strings.h"

namespace qv::testing {

class FakeCounterArray final : public ITelemetryCounterArray {
public:
    // rows x columns counters (kind 2: exactly one row); null on failure.
    static NTSTATUS Create(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows, ULONG columns,
                           FakeCounterArray **array)
    {
        if ((kind != COUNTER_ARRAY_GROWABLE && kind != COUNTER_ARRAY_FIXED) || rows == 0 || columns == 0 ||
            (kind == COUNTER_ARRAY_FIXED && rows != 1) || name == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        ReferencedUnicodeString *copy = nullptr;
        NTSTATUS status = ReferencedUnicodeString::CreateVariant(name, NonPagedPool, tagIndex, &copy);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(FakeCounterArray), tagIndex);
        if (block == nullptr) {
            ReferencedUnicodeString::Release(copy);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *made = new (block) FakeCounterArray(kind, tagIndex, copy, rows * columns);
        if (!made->AddChunk()) {
            made->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *array = made;
        return STATUS_SUCCESS;
    }

    ULONG AddRef() override { return m_Count.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG count = m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            const ULONG tag = m_TagIndex;
            this->~FakeCounterArray();
            ExFreePoolWithTag(this, tag);
        }
        return count;
    }
    ULONG GetRefCount() override { return m_Count.load(std::memory_order_relaxed); }
    ReferencedUnicodeString *GetName() override { return m_Name; }
    ULONG GetCapacity() override
    {
        std::lock_guard lock(m_Lock);
        return static_cast<ULONG>(m_Chunks.size()) * m_ChunkSize;
    }
    ULONG GetCounterCount() override { return m_Used.load(std::memory_order_acquire); }

    NTSTATUS AddCounter(const ReferencedValue *context, ULONG *index) override
    {
        if (context == nullptr || index == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::lock_guard lock(m_Lock);
        const ULONG used = m_Used.load(std::memory_order_relaxed);
        for (ULONG i = 0; i < used; ++i) {
            if (SameKey(&m_Keys[i], context)) {
                *index = i;
                return STATUS_SUCCESS;
            }
        }
        if (used == m_Chunks.size() * m_ChunkSize && (m_Kind == COUNTER_ARRAY_FIXED || !AddChunk())) {
            return m_Kind == COUNTER_ARRAY_FIXED ? STATUS_COUNTER_ARRAY_FULL : STATUS_INSUFFICIENT_RESOURCES;
        }
        ReferencedValue key{0, REFERENCED_VALUE_NONE};
        ReferencedValueCopy(&key, context);
        m_Keys.push_back(key);
        *index = used;
        m_Used.store(used + 1, std::memory_order_release);
        return STATUS_SUCCESS;
    }
    NTSTATUS Add(ULONG index, LONG64 delta) override
    {
        LONG64 *cell = GetCounterCell(index);
        if (cell == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        __atomic_add_fetch(cell, delta, __ATOMIC_RELAXED);
        return STATUS_SUCCESS;
    }
    NTSTATUS Reset(ULONG index) override { return Set(index, 0); }
    NTSTATUS Set(ULONG index, LONG64 value) override
    {
        LONG64 *cell = GetCounterCell(index);
        if (cell == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        __atomic_store_n(cell, value, __ATOMIC_RELAXED);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCounter(ULONG index, LONG64 *value, ReferencedValue *context) override
    {
        LONG64 *cell = GetCounterCell(index);
        if (cell == nullptr || value == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *value = __atomic_load_n(cell, __ATOMIC_RELAXED);
        if (context != nullptr) {
            std::lock_guard lock(m_Lock);
            ReferencedValueCopy(context, &m_Keys[index]);
        }
        return STATUS_SUCCESS;
    }
    ULONG_PTR GetDirectCounters() override
    {
        if (m_Kind != COUNTER_ARRAY_FIXED) {
            return 0;
        }
        return ~reinterpret_cast<ULONG_PTR>(m_FirstChunk);
    }
    NTSTATUS SetClass(USHORT arrayClass) override
    {
        m_Class.store(arrayClass, std::memory_order_relaxed);
        return STATUS_SUCCESS;
    }
    USHORT GetClass() override { return m_Class.load(std::memory_order_relaxed); }
    LONG64 *GetCounterCell(ULONG index) override
    {
        if (index >= m_Used.load(std::memory_order_acquire)) {
            return nullptr;
        }
        std::lock_guard lock(m_Lock);
        return &m_Chunks[index / m_ChunkSize][index % m_ChunkSize].m_Value;
    }

private:
    struct alignas(TELEMETRY_COUNTER_STRIDE) CELL {
        UCHAR m_Unused[TELEMETRY_COUNTER_STRIDE - sizeof(LONG64)];
        LONG64 m_Value;
    };
    static_assert(sizeof(CELL) == TELEMETRY_COUNTER_STRIDE);

    FakeCounterArray(UCHAR kind, ULONG tagIndex, ReferencedUnicodeString *name, ULONG chunkSize)
        : m_Kind(kind), m_TagIndex(tagIndex), m_ChunkSize(chunkSize), m_Name(name)
    {
    }
    ~FakeCounterArray()
    {
        for (ReferencedValue &key : m_Keys) {
            ReferencedValueClear(&key);
        }
        for (CELL *chunk : m_Chunks) {
            ExFreePoolWithTag(chunk, m_TagIndex);
        }
        ReferencedUnicodeString::Release(m_Name);
    }

    // Cells never move: a growable array grows by whole chunks.
    bool AddChunk()
    {
        auto *chunk = static_cast<CELL *>(
            QvAllocatePoolWithTagAligned(NonPagedPool, sizeof(CELL) * m_ChunkSize, m_TagIndex, alignof(CELL)));
        if (chunk == nullptr) {
            return false;
        }
        for (ULONG i = 0; i < m_ChunkSize; ++i) {
            new (&chunk[i]) CELL{};
        }
        m_Chunks.push_back(chunk);
        if (m_FirstChunk == nullptr) {
            m_FirstChunk = chunk;
        }
        return true;
    }

    static bool SameKey(const ReferencedValue *a, const ReferencedValue *b)
    {
        if (a->m_Type != b->m_Type) {
            return false;
        }
        if (a->m_Type == REFERENCED_VALUE_STRING) {
            return RtlEqualUnicodeString(ReferencedUnicodeString::GetString(ReferencedValueGetString(a)),
                                         ReferencedUnicodeString::GetString(ReferencedValueGetString(b)), FALSE);
        }
        return a->m_Value == b->m_Value; // integers, text and buffers (by identity)
    }

    const UCHAR m_Kind;
    const ULONG m_TagIndex;
    const ULONG m_ChunkSize;
    ReferencedUnicodeString *const m_Name;
    std::atomic<ULONG> m_Count{1};
    std::atomic<ULONG> m_Used{0};
    std::atomic<USHORT> m_Class{0};
    std::mutex m_Lock; // keys and chunk list
    std::vector<ReferencedValue> m_Keys;
    std::vector<CELL *> m_Chunks;
    CELL *m_FirstChunk = nullptr;
};

class FakeController final : public ITelemetryController {
public:
    explicit FakeController(std::u16string name) : m_Name(std::move(name)) {}

    ULONG AddRef() override { return m_Count.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG count = m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            UnpublishAll();
            delete this;
        }
        return count;
    }
    ULONG GetRefCount() override { return m_Count.load(std::memory_order_relaxed); }
    NamingContextNode *GetNamingContext() override { return nullptr; }
    NTSTATUS AttachChild(ITelemetryComponent *child) override
    {
        return child != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    // Withdraws every published array; later publications are refused.
    void Deactivate() override
    {
        {
            std::lock_guard lock(m_Lock);
            m_Deactivated = true;
        }
        UnpublishAll();
    }
    NTSTATUS Publish(ITelemetryCounterArray *array) override
    {
        if (array == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::lock_guard lock(m_Lock);
        if (m_Deactivated) {
            return STATUS_TOO_LATE;
        }
        if (std::find(m_Published.begin(), m_Published.end(), array) != m_Published.end()) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        array->AddRef();
        m_Published.push_back(array);
        return STATUS_SUCCESS;
    }
    NTSTATUS Unpublish(ITelemetryCounterArray *array) override
    {
        ITelemetryCounterArray *found = nullptr;
        {
            std::lock_guard lock(m_Lock);
            if (m_Deactivated) {
                return STATUS_TOO_LATE;
            }
            auto it = std::find(m_Published.begin(), m_Published.end(), array);
            if (it == m_Published.end()) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            found = *it;
            m_Published.erase(it);
        }
        found->Release();
        return STATUS_SUCCESS;
    }

    const std::u16string &Name() const { return m_Name; }
    // The published arrays, each with a reference the caller releases.
    std::vector<ITelemetryCounterArray *> Published()
    {
        std::lock_guard lock(m_Lock);
        for (ITelemetryCounterArray *array : m_Published) {
            array->AddRef();
        }
        return m_Published;
    }

private:
    ~FakeController() = default;
    void UnpublishAll()
    {
        std::vector<ITelemetryCounterArray *> published;
        {
            std::lock_guard lock(m_Lock);
            published.swap(m_Published);
        }
        for (ITelemetryCounterArray *array : published) {
            array->Release();
        }
    }

    const std::u16string m_Name;
    std::atomic<ULONG> m_Count{1};
    std::mutex m_Lock;
    bool m_Deactivated = false;
    std::vector<ITelemetryCounterArray *> m_Published;
};

class FakeTelemetry final : public ITelemetryServices {
public:
    FakeTelemetry()
    {
        for (const char16_t *path : {u"QVT/System/", u"QVT/System/Queue/", u"QVT/System/WorkQueue/"}) {
            m_System.push_back(new FakeController(path));
        }
    }
    ~FakeTelemetry()
    {
        for (FakeController *controller : m_System) {
            controller->Deactivate();
            controller->Release();
        }
    }
    FakeTelemetry(const FakeTelemetry &) = delete;
    FakeTelemetry &operator=(const FakeTelemetry &) = delete;

    NTSTATUS FindTelemetryController(PCUNICODE_STRING path, ITelemetryController **controller) override
    {
        FakeController *found = FindSystem(path);
        if (found == nullptr) {
            return STATUS_NOT_FOUND;
        }
        found->AddRef();
        Replace(controller, found);
        return STATUS_SUCCESS;
    }
    NTSTATUS FindTelemetryControllerByGeneration(ULONG, PCUNICODE_STRING path,
                                                 ITelemetryController **controller) override
    {
        return FindTelemetryController(path, controller);
    }
    NTSTATUS MakeTelemetryController(PCUNICODE_STRING name, ITelemetryController **controller) override
    {
        if (name == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        Replace(controller, new FakeController(std::u16string(name->Buffer, name->Length / sizeof(WCHAR))));
        return STATUS_SUCCESS;
    }
    NTSTATUS CreateCounterArrayByUnicodeString(UCHAR kind, ULONG tagIndex, PCUNICODE_STRING name, ULONG rows,
                                               ULONG columns, ITelemetryCounterArray **array) override
    {
        FakeCounterArray *made = nullptr;
        NTSTATUS status = FakeCounterArray::Create(kind, tagIndex, name, rows, columns, &made);
        if (NT_SUCCESS(status)) {
            Replace(array, made);
        }
        return status;
    }
    NTSTATUS GetTelemetryRootNamespace(ITelemetryNamespace **root) override
    {
        *root = nullptr;
        return STATUS_NOT_SUPPORTED;
    }

    // The array of this name published under a system controller, with a
    // reference the caller releases; 0xC0000225 when there is none.
    NTSTATUS FindCounterArray(PCUNICODE_STRING path, PCUNICODE_STRING name, ITelemetryCounterArray **array)
    {
        FakeController *controller = FindSystem(path);
        if (controller == nullptr) {
            return STATUS_NOT_FOUND;
        }
        NTSTATUS status = STATUS_NOT_FOUND;
        for (ITelemetryCounterArray *published : controller->Published()) {
            if (status == STATUS_NOT_FOUND &&
                RtlEqualUnicodeString(ReferencedUnicodeString::GetString(published->GetName()), name, FALSE)) {
                Replace(array, published);
                status = STATUS_SUCCESS;
            } else {
                published->Release();
            }
        }
        return status;
    }

    // The arrays published under a controller these services made or found,
    // each with a reference the caller releases.
    static std::vector<ITelemetryCounterArray *> PublishedArrays(ITelemetryController *controller)
    {
        return static_cast<FakeController *>(controller)->Published();
    }

private:
    FakeController *FindSystem(PCUNICODE_STRING path)
    {
        if (path == nullptr) {
            return nullptr;
        }
        for (FakeController *controller : m_System) {
            const std::u16string &name = controller->Name();
            UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(name.size() * sizeof(WCHAR)), const_cast<PWSTR>(name.data())};
            if (RtlEqualUnicodeString(&text, path, TRUE)) {
                return controller;
            }
        }
        return nullptr;
    }
    template <typename T, typename U>
    static void Replace(T **slot, U *value)
    {
        if (*slot != nullptr) {
            (*slot)->Release();
        }
        *slot = value;
    }

    std::vector<FakeController *> m_System;
};

} // namespace qv::testing
