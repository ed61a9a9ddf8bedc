#pragma once
// Sensor-state services whose answers a test sets and whose writes it reads
// back; installed while the object lives.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/enhancers/sensor_state.h"

namespace qv::testing {

class FakeSensorState final : public ISensorStateServices {
public:
    struct Write {
        std::u16string Name;
        std::vector<UCHAR> Data;
    };

    FakeSensorState() { m_Previous = QvInstallSensorStateServices(this); }
    ~FakeSensorState() { QvInstallSensorStateServices(m_Previous); }
    FakeSensorState(const FakeSensorState &) = delete;
    FakeSensorState &operator=(const FakeSensorState &) = delete;

    NTSTATUS ReadCaptureProvisioning(BOOLEAN *requested) override
    {
        Reads.fetch_add(1);
        if (NT_SUCCESS(ReadResult.load())) {
            *requested = Requested.load() ? TRUE : FALSE;
        }
        return ReadResult.load();
    }
    NTSTATUS SimpleStoreWrite(PCUNICODE_STRING name, const void *data, ULONG length) override
    {
        std::lock_guard lock(m_Mutex);
        const auto *bytes = static_cast<const UCHAR *>(data);
        m_Writes.push_back({std::u16string(name->Buffer, name->Length / sizeof(WCHAR)),
                            std::vector<UCHAR>(bytes, bytes + length)});
        return WriteResult.load();
    }
    NTSTATUS WriteGoldenSensorMetadata() override
    {
        MetadataWrites.fetch_add(1);
        return MetadataResult.load();
    }
    BOOLEAN IsGoldenSensorProvisioned() override { return GoldenProvisioned.load() ? TRUE : FALSE; }
    bool IsForEachMapElemSupported() override { return MapIterationSupported.load(); }

    std::vector<Write> Writes() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Writes;
    }

    std::atomic<NTSTATUS> ReadResult{STATUS_SUCCESS};
    std::atomic<bool> Requested{false};
    std::atomic<int> Reads{0};
    std::atomic<NTSTATUS> WriteResult{STATUS_SUCCESS};
    std::atomic<NTSTATUS> MetadataResult{STATUS_SUCCESS};
    std::atomic<int> MetadataWrites{0};
    std::atomic<bool> GoldenProvisioned{false};
    std::atomic<bool> MapIterationSupported{false};

private:
    mutable std::mutex m_Mutex;
    std::vector<Write> m_Writes;
    ISensorStateServices *m_Previous = nullptr;
};

} // namespace qv::testing
