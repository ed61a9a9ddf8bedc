#pragma once
// What the package manager's tests share: a configuration with the package
// and download events, a bus that records what is thrown (from any thread)
// and can wait for it, the active-bus routine that points at it, and
// manifests and channel files from the content tool's library.

#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companions/packages/package_manager.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "sim/content/package_source.h"

namespace qv::testing {

inline constexpr ULONG kPackageRequired = 0x30800B94;
inline constexpr ULONG kPackageStatus = 0x31000B95;
inline constexpr ULONG kPackageDownloadFailed = 0x30800BC6;
inline constexpr ULONG kPackageDone = 0x30800B98;
inline constexpr ULONG kPackageVersionRequest = 0x30800B9D;
inline constexpr ULONG kPackageVersionResponse = 0x30800B9E;
inline constexpr ULONG kFilesRequest = 0x30800BCF;
inline constexpr ULONG kFilesResponse = 0x30800BD0;
inline constexpr ULONG kManifestUpdated = 0x30800C76;
inline constexpr ULONG kDownloadRequest = 0x308000AD;
inline constexpr ULONG kDownloadRequestNoServer = 0x30800F24;
inline constexpr ULONG kAgentConnect = 0x33000139;

inline constexpr const char *kPackagesSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40003EF class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver lfodown 0x40003EF
    field 4    Status       type 3      wire 0
    field 15   Name         type 0x2006 wire 2
    field 46   Sha          type 0x400F wire 2
    field 47   RequestorId  type 3      wire 0
    field 57   Server       type 0x2006 wire 2
    field 58   Port         type 11     wire 0
    field 59   Path         type 0x2006 wire 2
    field 63   FailureText  type 0x2006 wire 2
    field 64   Completion   type 3      wire 0
    field 66   FailureCode  type 11     wire 0
    field 68   Key          type 0x400F wire 2
    field 69   Iv           type 0x400F wire 2
    field 70   Encrypted    type 0x400F wire 2
    field 71   Expected     type 0x400F wire 2
    field 104  Directory    type 0x2006 wire 2
    field 352  ChannelId    type 3      wire 0
    field 600  RequestId    type 0x400F wire 2
    field 5398 PackageId    type 0x2006 wire 2
    field 5420 PackageHash  type 0x400F wire 2
    field 5500 FilePaths    type 0x2006 wire 2
    field 6401 LfoError     type 11     wire 0
    field 7112 DownloadFailure type 3   wire 0
    event 0x308000AD LfoDownloadRequest {
        Server optional Port optional Path Name Completion Expected RequestorId RequestId optional
        Encrypted optional Key optional Iv optional
    }
    event 0x30800F24 LfoDownloadRequestNoServer {
        Server optional Port optional Path Name Completion Expected RequestorId RequestId optional
        Encrypted optional Key optional Iv optional
    }
    event 0x33000139 AgentConnect { }
    event 0x30800B98 PackageManagerDownloadComplete {
        Status Name Sha FailureText FailureCode RequestorId optional RequestId optional
    }
    event 0x30800B94 PackageRequired { Directory optional PackageId optional }
    event 0x31000B95 PackageStatus { PackageId Directory Status PackageHash optional DownloadFailure optional }
    event 0x30800BC6 PackageDownloadFailed { PackageId Directory Status PackageHash optional }
    event 0x30800B9D PackageVersionRequest { PackageId optional }
    event 0x30800B9E PackageVersionResponse { PackageId PackageHash optional }
    event 0x30800BCF DownloadedPackageFilesRequest { RequestId optional PackageId optional }
    event 0x30800BD0 DownloadedPackageFilesResponse { RequestId PackageId FilePaths Status }
    event 0x30800C76 PackageManifestUpdated { ChannelId }
    event 0x30800B00 Unrelated { }
    route LfoDownloadRequest { node never { no { now lfodown } } }
)";

// Records every throw, from any thread; the events are the bus's references.
class PackageBus final : public ManifestBus, public IEventBusStopState {
public:
    using ManifestBus::ManifestBus;
    ~PackageBus() { Clear(); }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState) {
            AddRef();
            *object = static_cast<IEventBusStopState *>(this);
            return STATUS_SUCCESS;
        }
        return ManifestBus::QueryInterface(interfaceId, object);
    }
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return FALSE; }

    std::vector<IEvent *> All()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    std::vector<IEvent *> Of(ULONG eventId)
    {
        std::vector<IEvent *> out;
        for (IEvent *event : All()) {
            if (event->GetEventId() == eventId) {
                out.push_back(event);
            }
        }
        return out;
    }
    // Waits until count events of the id were thrown.
    std::vector<IEvent *> WaitFor(ULONG eventId, size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_Mutex);
        auto counted = [&] {
            size_t n = 0;
            for (IEvent *event : m_Events) {
                n += event->GetEventId() == eventId ? 1 : 0;
            }
            return n >= count;
        };
        m_Changed.wait_for(lock, timeout, counted);
        lock.unlock();
        return Of(eventId);
    }
    // Waits until more than count events were thrown.
    void WaitForMore(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait_for(lock, timeout, [&] { return m_Events.size() > count; });
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        for (IEvent *event : m_Events) {
            event->Release();
        }
        m_Events.clear();
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

inline IEventBus *&ActivePackageBus()
{
    static IEventBus *bus = nullptr;
    return bus;
}

inline NTSTATUS ActivePackageBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    if (ActivePackageBus() == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    return ActivePackageBus()->QueryInterface(interfaceId, object);
}

inline std::string PackageHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string PackageSha256(const std::string &data)
{
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), 32);
}

inline std::vector<uint8_t> PackageManifest(const std::string &source)
{
    std::vector<uint8_t> body;
    std::string error;
    EXPECT_TRUE(qvsim::BuildPackageManifest(source, &body, &error)) << error;
    return body;
}

inline std::vector<uint8_t> PackageChannelFile(const std::string &source)
{
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_TRUE(qvsim::BuildPackageChannel(source, &file, &error)) << error;
    return file;
}

inline std::u16string EventText(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    return text == nullptr ? u"<none>"
                           : std::u16string(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / 2);
}

inline std::string EventBytes(IEvent *event, USHORT field)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    return buffer == nullptr ? "<none>" : std::string(reinterpret_cast<const char *>(buffer->Data), buffer->Size);
}

inline bool EventU32(IEvent *event, USHORT field, ULONG *value)
{
    const void *data = event->GetFieldData(field);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

} // namespace qv::testing
