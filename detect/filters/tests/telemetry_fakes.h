#pragma once
// Stand-ins for the channel manager's registration and the template
// telemetry in the message filter's tests: one of each per process, with
// what the filters asked of them.

#include <atomic>
#include <mutex>
#include <vector>

#include "core/class_table.h"
#include "core/content_channels.h"
#include "core/template_telemetry_view.h"

namespace qv::testing {

struct TelemetryCalls {
    std::mutex Lock;
    std::vector<std::pair<ULONG, ULONG>> Registered; // channel, kind
    ULONG Unregistered = 0;
    ULONG Positive = 0;
    ULONG Negative = 0;
    std::vector<std::pair<ULONG, ULONG>> Updates; // channel, content version
    bool Refuse = false;                          // the next registration fails
    void Reset()
    {
        std::lock_guard<std::mutex> hold(Lock);
        Registered.clear();
        Unregistered = Positive = Negative = 0;
        Updates.clear();
        Refuse = false;
    }
};

inline TelemetryCalls &RecordedTelemetry()
{
    static TelemetryCalls calls;
    return calls;
}

class FakeTemplateTelemetry final : public SharedObjectBase, public ITemplateTelemetry {
public:
    explicit FakeTemplateTelemetry(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        }
        if (interfaceId == IID_ITemplateTelemetry) {
            return GiveInterface(static_cast<ITemplateTelemetry *>(this), object);
        }
        return RefuseInterface(object);
    }
    NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG kind, TemplateTelemetrySource **handle) override
    {
        return RegisterTemplateTelemetrySource(channelId, 0, kind, handle);
    }
    NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG, ULONG kind,
                                             TemplateTelemetrySource **handle) override
    {
        TelemetryCalls &calls = RecordedTelemetry();
        std::lock_guard<std::mutex> hold(calls.Lock);
        if (calls.Refuse) {
            *handle = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        calls.Registered.emplace_back(channelId, kind);
        *handle = reinterpret_cast<TemplateTelemetrySource *>(&m_Cell);
        return STATUS_SUCCESS;
    }
    void UnregisterTemplateTelemetrySource(TemplateTelemetrySource *) override
    {
        std::lock_guard<std::mutex> hold(RecordedTelemetry().Lock);
        ++RecordedTelemetry().Unregistered;
    }
    NTSTATUS RecordTemplateEvaluation(TemplateTelemetrySource *, bool positive) override
    {
        std::lock_guard<std::mutex> hold(RecordedTelemetry().Lock);
        ++(positive ? RecordedTelemetry().Positive : RecordedTelemetry().Negative);
        return STATUS_SUCCESS;
    }
    NTSTATUS ReportChannelUpdate(TemplateTelemetrySource *, ULONG channelId, ULONG contentVersion) override
    {
        std::lock_guard<std::mutex> hold(RecordedTelemetry().Lock);
        RecordedTelemetry().Updates.emplace_back(channelId, contentVersion);
        return STATUS_SUCCESS;
    }
    NTSTATUS RecordTemplateMatches(TemplateTelemetrySource *, ULONG64, IContextCollection *) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RecordTemplateMatch(TemplateTelemetrySource *, ULONG64, ULONG, ULONG64) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RecordTemplateMatchList(TemplateTelemetrySource *, ULONG64, const MigoMatch *, ULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }

private:
    int m_Cell = 0;
};

class FakeChannelRegistration final : public SharedObjectBase, public IChannelNotificationRegistration {
public:
    explicit FakeChannelRegistration(ComponentContext *context) : SharedObjectBase(context) {}
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject) {
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        }
        if (interfaceId == IID_IChannelNotificationRegistration) {
            return GiveInterface(static_cast<IChannelNotificationRegistration *>(this), object);
        }
        return RefuseInterface(object);
    }
    NTSTATUS RegisterChannelNotification(ULONG, IChannelNotificationSink *, CHANNEL_REGISTRATION **handle) override
    {
        *handle = reinterpret_cast<CHANNEL_REGISTRATION *>(&m_Cell);
        return STATUS_SUCCESS;
    }
    void UnregisterChannelNotification(CHANNEL_REGISTRATION *) override {}
    void ReservedRegistration() override {}

private:
    int m_Cell = 0;
};

} // namespace qv::testing
