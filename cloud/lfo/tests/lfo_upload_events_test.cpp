// The upload actor's event side: an LfoUploadRequest read into a request
// (a digest of the wrong size, the request id cut to 16 bytes, the root
// path, the identity), and each outcome event built with its fields.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cloud/lfo/lfo_upload_actor.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"

// This program's class table: core's own rows.
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return CoreClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

// The fields and events as ConfigZero declares them.
constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x40003FC class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver lfoupload 0x40003FC
    field 15   ConfigurationName     type 0x2006 wire 2
    field 16   PreviousFilePath      type 0x2006 wire 2
    field 44   RawProcessId          type 1      wire 0
    field 46   Sha256Digest          type 0x400F wire 2
    field 110  UploadFileSize        type 1      wire 0
    field 125  UploadId              type 1      wire 0
    field 292  RealGroupId           type 3      wire 0
    field 295  RealUserId            type 3      wire 0
    field 600  RequestId             type 0x400F wire 2
    field 1028 LfoUploadFlags        type 3      wire 0
    field 1029 UploadAttempt         type 11     wire 0
    field 1030 UploadRetryDelay      type 3      wire 0
    field 1060 LfoStatus             type 11     wire 0
    field 1061 UploadUnneededReason  type 3      wire 0
    field 4135 ImageMountNamespace   type 1      wire 0
    field 5150 RootDirectory         type 0x2006 wire 2
    event 0x31000374 LfoUploadRequest {
        LfoUploadFlags ConfigurationName UploadAttempt UploadId optional Sha256Digest optional RequestId optional
        RootDirectory optional RawProcessId optional RealUserId optional RealGroupId optional
        ImageMountNamespace optional
    }
    event 0x31000384 LfoUploadDataUnneeded {
        PreviousFilePath Sha256Digest UploadAttempt LfoUploadFlags UploadUnneededReason RequestId optional
        UploadId optional
    }
    event 0x30800375 LfoUploadDataRetry {
        PreviousFilePath UploadAttempt UploadRetryDelay LfoUploadFlags LfoStatus Sha256Digest optional
        RequestId optional
    }
    event 0x31800385 LfoUploadDataComplete {
        PreviousFilePath Sha256Digest UploadAttempt LfoUploadFlags UploadId RequestId optional UploadFileSize
    }
    event 0x30800386 LfoUploadDataFailed {
        PreviousFilePath UploadAttempt LfoUploadFlags LfoStatus Sha256Digest optional RequestId optional
    }
    event 0x3080071A LfoUploadStart {
        PreviousFilePath Sha256Digest UploadAttempt LfoUploadFlags UploadId RequestId optional UploadFileSize
    }
    route LfoUploadRequest { node never { no { now lfoupload } } }
)";

UNICODE_STRING Text(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.data()))};
}

class LfoUploadEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
    }
    template <typename... Fields>
    IEvent *Event(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
};

TEST_F(LfoUploadEventsTest, RequestFieldsAreRead)
{
    const std::u16string path = u"/var/tmp/report";
    const std::u16string root = u"/proc/77/root/";
    UNICODE_STRING pathText = Text(path);
    UNICODE_STRING rootText = Text(root);
    UCHAR shortDigest[31]{};
    SIZED_BUFFER digest{31, shortDigest}; // one byte short: ignored, computed from the file later
    UCHAR longId[20];
    memset(longId, 0x61, sizeof(longId));
    SIZED_BUFFER requestId{20, longId};
    ULONG flags = 13;
    USHORT attempt = 2;
    ULONG64 pid = 77;
    ULONG uid = 1000;
    ULONG gid = 100;
    ULONG64 ns = 4026531840ULL;
    IEvent *event = Event(EVENT_LFO_UPLOAD_REQUEST, ULONG{1028}, &flags, ULONG{15}, &pathText, ULONG{1029}, &attempt,
                          ULONG{46}, &digest, ULONG{600}, &requestId, ULONG{5150}, &rootText, ULONG{44}, &pid,
                          ULONG{295}, &uid, ULONG{292}, &gid, ULONG{4135}, &ns);
    LfoUploadRequest request;
    ASSERT_EQ(LfoReadUploadRequest(event, &request), STATUS_SUCCESS);
    event->Release();
    EXPECT_EQ(request.Flags, 13u);
    EXPECT_EQ(request.Attempt, 2);
    EXPECT_EQ(PrependRootPath(request.RootPath, request.Path), u"/proc/77/root/var/tmp/report");
    EXPECT_FALSE(request.DigestKnown);
    EXPECT_EQ(request.RequestIdLength, 16);
    EXPECT_TRUE(request.Identity.HasUserId && request.Identity.HasGroupId && request.Identity.HasNamespace);
    EXPECT_EQ(request.Identity.ProcessId, 77u);
    EXPECT_EQ(request.Identity.NamespaceId, ns);

}

TEST_F(LfoUploadEventsTest, OutcomeEventsCarryTheirFields)
{
    LfoUploadEventData data;
    data.Path = u"/var/tmp/report";
    data.Attempt = 3;
    data.Flags = 13;
    data.RetryDelay = 33;
    data.LfoStatus = LFO_STATUS_REQUEST_NOT_FOUND;
    data.UploadId = 99;
    data.UploadIdKnown = true;
    data.FileSize = 1234;
    data.Reason = 1;
    data.RequestIdLength = 16;
    memset(data.RequestId, 0x42, 16);
    const ULONG ids[] = {EVENT_LFO_UPLOAD_DATA_UNNEEDED, EVENT_LFO_UPLOAD_DATA_RETRY, EVENT_LFO_UPLOAD_DATA_COMPLETE,
                         EVENT_LFO_UPLOAD_DATA_FAILED, EVENT_LFO_UPLOAD_START};
    for (ULONG id : ids) {
        data.EventId = id;
        data.DigestKnown = id != EVENT_LFO_UPLOAD_DATA_RETRY; // a retry before the digest was known
        EXPECT_EQ(LfoThrowUploadEvent(&m_Bus, data), STATUS_SUCCESS) << std::hex << id;
    }
    ASSERT_EQ(m_Bus.Throws().size(), 5u);
    auto field = [this](size_t index, USHORT fieldId) { return m_Bus.Throws()[index].Event->GetFieldData(fieldId); };
    EXPECT_EQ(*static_cast<const ULONG *>(field(0, 1061)), 1u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(field(0, 125)), 99u);
    EXPECT_EQ(*static_cast<const ULONG *>(field(1, 1030)), 33u);
    EXPECT_EQ(*static_cast<const USHORT *>(field(1, 1060)), LFO_STATUS_REQUEST_NOT_FOUND);
    EXPECT_EQ(field(1, 46), nullptr);
    EXPECT_EQ(*static_cast<const ULONG64 *>(field(2, 110)), 1234u);
    EXPECT_EQ(*static_cast<const USHORT *>(field(3, 1060)), LFO_STATUS_REQUEST_NOT_FOUND);
    EXPECT_NE(field(3, 46), nullptr);
    for (size_t i = 0; i < 5; ++i) {
        const auto *path = static_cast<const UNICODE_STRING *>(field(i, 16));
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(path->Length, data.Path.size() * 2);
        EXPECT_EQ(*static_cast<const USHORT *>(field(i, 1029)), 3);
        EXPECT_EQ(static_cast<const SIZED_BUFFER *>(field(i, 600))->Size, 16u);
    }
}

} // namespace
