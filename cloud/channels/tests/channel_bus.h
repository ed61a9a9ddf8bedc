#pragma once
// A recording bus over a manifest with the channel events, in a component
// context that can create populate events, tag sets and the two channel
// classes; the events it takes are read back field by field.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/channel_status.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"

namespace qv::testing {

inline constexpr const char *kChannelSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40E class 0x41D class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver channels 0x40E
    field 4    DownloadStatus  type 3      wire 0
    field 15   FileName        type 0x2006 wire 2
    field 46   Sha256          type 0x400F wire 2
    field 47   RequestorId     type 3      wire 0
    field 51   Md5             type 0x400F wire 2
    field 63   FailureText     type 0x2006 wire 2
    field 66   FailureCode     type 11     wire 0
    field 337  Tags            type 0x8817 wire 2
    field 352  ChannelId       type 3      wire 0
    field 353  ChannelVersion  type 3      wire 0
    field 354  Required        type 3      wire 0
    field 434  TagsKind        type 3      wire 0
    field 503  ConfigBuild     type 0x2006 wire 2
    field 667  StateHash       type 3      wire 0
    field 668  StateText       type 0x2006 wire 2
    field 1787 ErrorCode       type 3      wire 0
    field 1813 Scope           type 11     wire 0
    field 2387 StatusCode      type 11     wire 0
    field 2388 StatusList      type 0x2006 wire 2
    field 3503 Namespaced      type 3      wire 0
    field 5787 MigrationId     type 0x2006 wire 2
    field 6401 LfoError        type 11     wire 0
    field 6407 Target          type 3      wire 0
    field 6408 Reason          type 3      wire 0
    field 7118 StateFlags      type 1      wire 0
    event 0x318001D1 ChannelVersionRequired {
        ChannelId ChannelVersion Required StatusCode LfoError ErrorCode Target Reason
    }
    event 0x308001A2 HashTagsSha256 { Sha256 Tags }
    event 0x308001D3 HashTagsSha256Obsolete { Sha256 Tags }
    event 0x308001A6 HashTagsMd5 { Md5 Tags }
    event 0x308001A7 HashTagsMd5Obsolete { Md5 Tags }
    event 0x30800550 ChannelRundownRequest { Scope ChannelId }
    event 0x308001D2 ChannelDownloadComplete {
        DownloadStatus FileName Sha256 FailureText optional FailureCode optional RequestorId optional
    }
    event 0x3080064E ChannelDiffDownloadComplete {
        DownloadStatus FileName Sha256 FailureText optional FailureCode optional RequestorId optional
    }
    event 0x348000AA ConfigurationLoaded { ConfigBuild optional }
    event 0x30800208 TagsEvent { TagsKind optional Tags optional }
    event 0x30800D06 HostMigrationStart { MigrationId optional }
    event 0x30800D07 HostMigrationEnd { MigrationId optional }
    event 0x30800D2C HostMigrationChannelDataProcessingComplete { MigrationId ChannelId ChannelVersion }
    event 0x31000CC3 HostMigrationChannelDownloadComplete {
        DownloadStatus FileName Sha256 FailureText optional FailureCode optional RequestorId optional
    }
    event 0x320002B1 ConfigStateReport { StateHash StateText StatusList Namespaced optional StateFlags optional }
    route ChannelRundownRequest { node never { no { now channels } } }
)";

class ChannelBus : public RecordingBus {
public:
    explicit ChannelBus(const EventInfoManifest *manifest) : RecordingBus(manifest) {}

    // Ids listed here answer "not needed".
    std::set<ULONG> NotNeeded;
    NTSTATUS IsEventNeeded(ULONG eventId) override
    {
        return NotNeeded.count(eventId) != 0 ? STATUS_EVENT_NOT_NEEDED : STATUS_EVENT_NEEDED;
    }

    std::vector<IEvent *> Of(ULONG eventId) const
    {
        std::vector<IEvent *> events;
        for (const Throw &thrown : Throws()) {
            if (thrown.Event->GetEventId() == eventId) {
                events.push_back(thrown.Event);
            }
        }
        return events;
    }
};

template <typename T>
T FieldValue(IEvent *event, USHORT field)
{
    const void *data = event->GetFieldData(field);
    EXPECT_NE(data, nullptr) << "field " << field;
    T value{};
    if (data != nullptr) {
        memcpy(&value, data, sizeof(value));
    }
    return value;
}

inline std::u16string FieldText(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    return text == nullptr ? u"<none>" : std::u16string(text->Buffer, text->Length / 2);
}

// The fields of one ChannelVersionRequired.
struct VersionReport {
    ULONG Channel, Version, Required;
    USHORT StatusCode, Code;
    ULONG Error, Target, Reason;
    bool operator==(const VersionReport &) const = default;
};

inline VersionReport ReadVersionReport(IEvent *event)
{
    return {FieldValue<ULONG>(event, FIELD_CHANNEL_ID),
            FieldValue<ULONG>(event, FIELD_CHANNEL_VERSION),
            FieldValue<ULONG>(event, FIELD_CHANNEL_VERSION_REQUIRED_VALUE),
            FieldValue<USHORT>(event, FIELD_CHANNEL_STATUS_CODE),
            FieldValue<USHORT>(event, FIELD_LFO_ERROR),
            FieldValue<ULONG>(event, FIELD_CHANNEL_ERROR_CODE),
            FieldValue<ULONG>(event, FIELD_CHANNEL_TARGET_VERSION),
            FieldValue<ULONG>(event, FIELD_CHANNEL_REASON)};
}

inline std::ostream &operator<<(std::ostream &out, const VersionReport &r)
{
    return out << "{channel " << r.Channel << " version " << r.Version << " required " << r.Required << " status "
               << r.StatusCode << " code " << r.Code << " error 0x" << std::hex << r.Error << std::dec << " target "
               << r.Target << " reason " << r.Reason << "}";
}

// The manifest, a program context and the bus, ready for one test.
class ChannelBusFixture {
public:
    // extra: more classes of the program's table the context enables.
    explicit ChannelBusFixture(std::vector<ULONG> extra = {}) : m_Program(Classes(std::move(extra)))
    {
        m_Bus.SetContext(m_Program.Context());
    }
    bool Ok() const { return m_Config.Ok() && NT_SUCCESS(m_Program.Status()); }
    std::string Error() const { return m_Config.Error(); }
    ChannelBus &Bus() { return m_Bus; }
    ProgramContext &Program() { return m_Program; }

    // An event of the manifest with the given (field, value pointer) pairs.
    template <typename... A>
    IEvent *Make(ULONG eventId, A... pairs)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, pairs..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

private:
    static std::vector<ULONG> Classes(std::vector<ULONG> extra)
    {
        extra.insert(extra.begin(), {CLID_PopulateEvent, CLID_TagSet, CLID_ChannelManager, CLID_ChannelStatusActor});
        return extra;
    }

    CompiledConfiguration m_Config{kChannelSource};
    ChannelBus m_Bus{&m_Config.Sub()->Manifest};
    ProgramContext m_Program;
};

} // namespace qv::testing
