#pragma once
// The template telemetry's recording interface (class 0x4000499, interface
// 55402), for the evaluators below the template layer that report to it:
// one source per registered template channel; evaluations, matches and
// channel updates are recorded against the source's handle.

#include "core/object.h"

class IContextCollection;
struct MigoMatch;
struct TemplateTelemetrySource;

inline constexpr ULONG CLID_TemplateTelemetryActor = 0x4000499;
inline constexpr ULONG IID_ITemplateTelemetry = 55402;

class ITemplateTelemetry : public virtual IObject {
public:
    virtual NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG kind, TemplateTelemetrySource **handle) = 0;
    virtual NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG templateId, ULONG kind,
                                                     TemplateTelemetrySource **handle) = 0;
    virtual void UnregisterTemplateTelemetrySource(TemplateTelemetrySource *handle) = 0;
    virtual NTSTATUS RecordTemplateEvaluation(TemplateTelemetrySource *handle, bool positive) = 0;
    virtual NTSTATUS ReportChannelUpdate(TemplateTelemetrySource *handle, ULONG channelId, ULONG contentVersion) = 0;
    virtual NTSTATUS RecordTemplateMatches(TemplateTelemetrySource *handle, ULONG64 microseconds,
                                           IContextCollection *matches) = 0;
    virtual NTSTATUS RecordTemplateMatch(TemplateTelemetrySource *handle, ULONG64 microseconds, ULONG instanceId,
                                         ULONG64 dispositionId) = 0;
    // RecordTemplateMatches for the matching instances (label 2 of the
    // instance-matches collection) as the execution context kept them.
    virtual NTSTATUS RecordTemplateMatchList(TemplateTelemetrySource *handle, ULONG64 microseconds,
                                             const MigoMatch *matches, ULONG count) = 0;

protected:
    ~ITemplateTelemetry() = default;
};
