// InboundHttpParsingActor over the fake BPF loader and maps: the start-line
// table, the start and stop triggers with their answers and the probes'
// record, and requests seen with and without a start in force.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bpf/events/testing/fake_bpf_loader.h"
#include "cloud/inbound_http/inbound_http_actor.h"
#include "cloud/inbound_http/inbound_http_classes.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"

// This program's class table: core's own and the parsing actor's rows.
constexpr auto kTestClassRows = JoinClassRows(CoreClassRows, InboundHttpClassRows);
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClassRows; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;

constexpr ULONG kStart = 0x30800E71; // type 3697
constexpr ULONG kStop = 0x30800E72;  // type 3698
constexpr ULONG kSeen = 0x30800EAA;  // type 3754

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x400048C class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver inbound 0x400048C
    field 1    ContextTimeStamp       type 1      wire 0
    field 2    ContextProcessId       type 1      wire 0
    field 600  CloudRequestId         type 0x400F wire 2
    field 1610 HttpRequestHeader      type 0x400F wire 2
    field 1613 HttpMethod             type 3      wire 0
    field 4311 HttpPath               type 0x2006 wire 2
    field 6426 ParseSurfaceProbesOnly type 12     wire 0
    field 6562 TriggerResponseStatus  type 3      wire 0
    field 6563 HttpRequestStartLine   type 0x400F wire 2
    event 0x30800E71 StartInboundHttpParsing { CloudRequestId optional ParseSurfaceProbesOnly optional }
    event 0x30800E72 StopInboundHttpParsing { CloudRequestId optional }
    event 0x30800EAA InboundHttpRequestSeen {
        ContextProcessId optional ContextTimeStamp optional HttpRequestStartLine optional HttpRequestHeader optional
    }
    event 0x30800E5D InboundHttpRequestParsed {
        CloudRequestId ContextProcessId ContextTimeStamp HttpRequestHeader HttpPath optional HttpMethod
    }
    event 0x30800EBE InboundHttpParsingResponse { CloudRequestId optional TriggerResponseStatus }
    route StartInboundHttpParsing { node never { no { now inbound } } }
)";

// The fake loader, also recording the surface record and feature switches.
class SurfaceLoader final : public qv::testing::FakeBpfLoader {
public:
    NTSTATUS UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64 flags) override
    {
        EXPECT_EQ(mapId, SURFACE_CONTEXT_MAP_ID);
        EXPECT_EQ(keySize, 4u);
        EXPECT_EQ(valueSize, sizeof(surface_context_t));
        EXPECT_EQ(flags, 0u);
        ULONG k;
        memcpy(&k, key, sizeof(k));
        EXPECT_EQ(k, 0u);
        surface_context_t record;
        memcpy(&record, value, sizeof(record));
        Records.push_back(record);
        return UpdateResult;
    }
    NTSTATUS UpdateFeatureState(ULONG featureId, const char *name, UCHAR enabled) override
    {
        EXPECT_EQ(featureId, SURFACE_FEATURE_INDEX);
        EXPECT_STREQ(name, "surface");
        Switches.push_back(enabled != 0);
        return SwitchResult;
    }
    std::vector<surface_context_t> Records;
    std::vector<bool> Switches;
    NTSTATUS UpdateResult = STATUS_SUCCESS;
    NTSTATUS SwitchResult = STATUS_SUCCESS;
};

SurfaceLoader *g_Loader = nullptr;
RecordingBus *g_Bus = nullptr;

NTSTATUS CreateFake(ComponentContext *, ULONG classId, ULONG interfaceId, void **object)
{
    EXPECT_EQ(classId, 0x47Au);
    return g_Loader->QueryInterface(interfaceId, object);
}

NTSTATUS ActiveBusRoutine(ComponentContext *, ULONG interfaceId, void **object)
{
    return g_Bus->QueryInterface(interfaceId, object);
}

std::string Id(char fill, size_t size = 16) { return std::string(size, fill); }

class InboundHttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        g_Loader = &m_Loader;
        g_Bus = &m_Bus;
        TriggerEventProcessor::Instance().SetCreateRoutine(&CreateFake);
        SetActiveEventBusRoutine(&ActiveBusRoutine);
        IObject *object = nullptr;
        ASSERT_EQ(CreateInboundHttpParsingActor(m_Program.Context(), &object), STATUS_SUCCESS);
        ASSERT_EQ(object->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&m_Actor)), STATUS_SUCCESS);
        object->Release();
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        SetActiveEventBusRoutine(nullptr);
        TriggerEventProcessor::Instance().SetCreateRoutine(nullptr);
        g_Loader = nullptr;
        g_Bus = nullptr;
    }

    // Delivers an event with the fields given as (id, pointer) pairs.
    template <typename... Fields>
    void Deliver(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        ASSERT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    void Start(const std::string &id, bool withFlag = true)
    {
        SIZED_BUFFER buffer{static_cast<ULONG>(id.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(id.data()))};
        UCHAR flag = 1;
        if (withFlag) {
            Deliver(kStart, ULONG{600}, &buffer, ULONG{6426}, &flag);
        } else {
            Deliver(kStart, ULONG{600}, &buffer);
        }
    }
    void Stop(const std::string &id)
    {
        SIZED_BUFFER buffer{static_cast<ULONG>(id.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(id.data()))};
        Deliver(kStop, ULONG{600}, &buffer);
    }
    void Seen(const std::string &line)
    {
        const std::string value = line + "\r\n" + std::string(1, '\0');
        SIZED_BUFFER start{static_cast<ULONG>(value.size()), reinterpret_cast<PUCHAR>(const_cast<char *>(value.data()))};
        std::string header = "Host: example";
        SIZED_BUFFER headers{static_cast<ULONG>(header.size()), reinterpret_cast<PUCHAR>(header.data())};
        ULONG64 pid = 4242;
        ULONG64 time = 133000000000000000ULL;
        Deliver(kSeen, ULONG{2}, &pid, ULONG{1}, &time, ULONG{6563}, &start, ULONG{1610}, &headers);
    }

    // The responses thrown so far: (status, request id or "" when absent).
    std::vector<std::pair<ULONG, std::string>> Responses()
    {
        std::vector<std::pair<ULONG, std::string>> out;
        for (const auto &thrown : m_Bus.Throws()) {
            if (thrown.Event->GetEventId() != EVENT_INBOUND_HTTP_PARSING_RESPONSE) {
                continue;
            }
            const auto *status = static_cast<const ULONG *>(thrown.Event->GetFieldData(6562));
            const auto *id = static_cast<const SIZED_BUFFER *>(thrown.Event->GetFieldData(600));
            out.push_back({status != nullptr ? *status : 0xFFFFFFFF,
                           id != nullptr ? std::string(reinterpret_cast<char *>(id->Data), id->Size) : ""});
        }
        return out;
    }
    std::vector<IEvent *> Parsed()
    {
        std::vector<IEvent *> out;
        for (const auto &thrown : m_Bus.Throws()) {
            if (thrown.Event->GetEventId() == EVENT_INBOUND_HTTP_REQUEST_PARSED) {
                out.push_back(thrown.Event);
            }
        }
        return out;
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_InboundHttpParsingActor}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    SurfaceLoader m_Loader;
    IEventReceiver *m_Actor = nullptr;
};

struct LineCase {
    const char *Line;
    ULONG Method;
    const char16_t *Path; // null: no path
};

TEST(HttpStartLine, Table)
{
    const LineCase cases[] = {
        {"GET /index.html HTTP/1.1", HTTP_METHOD_GET, u"/index.html"},
        {"POST /api?token=x HTTP/1.0", HTTP_METHOD_POST, u"/api?token=x"},
        {"PATCH /a HTTP/1.1 trailing words", HTTP_METHOD_PATCH, u"/a"},
        {"OPTIONS * HTTP/1.1", HTTP_METHOD_OPTIONS, u"*"},
        {"get / HTTP/1.1", HTTP_METHOD_NONE, nullptr},
        {"GET / HTTP/2.0", HTTP_METHOD_NONE, nullptr},
        {"GET / http/1.1", HTTP_METHOD_NONE, nullptr},
        {"GET  /two-spaces HTTP/1.1", HTTP_METHOD_NONE, nullptr},
        {"GET /", HTTP_METHOD_NONE, nullptr},
        {"GET / ", HTTP_METHOD_NONE, nullptr},
        {"GET / HTTP/1.10", HTTP_METHOD_NONE, nullptr},
        {"GET", HTTP_METHOD_NONE, nullptr},
        {" / HTTP/1.1", HTTP_METHOD_NONE, nullptr},
        {"GET /\xff\xfe HTTP/1.1", HTTP_METHOD_GET, nullptr}, // the method stays, the path does not convert
        {"", HTTP_METHOD_NONE, nullptr},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.Line);
        const std::string value = std::string(c.Line) + "\r\n" + std::string(1, '\0');
        ULONG method = 99;
        std::u16string path = u"left over";
        const bool parsed = ParseHttpRequestStartLine(reinterpret_cast<const UCHAR *>(value.data()),
                                                      static_cast<ULONG>(value.size()), &method, &path);
        EXPECT_EQ(parsed, c.Path != nullptr);
        EXPECT_EQ(method, c.Method);
        EXPECT_EQ(path, c.Path != nullptr ? std::u16string(c.Path) : std::u16string());
    }
    ULONG method = 0;
    std::u16string path;
    EXPECT_FALSE(ParseHttpRequestStartLine(reinterpret_cast<const UCHAR *>("G\r\n"), 3, &method, &path));
}

TEST_F(InboundHttpTest, StartParseStopAnswerWithTheTriggersId)
{
    Start(Id('a'));
    ASSERT_EQ(m_Loader.Records.size(), 1u);
    const surface_context_t &on = m_Loader.Records[0];
    EXPECT_EQ(on.num_requests_processed, 0u);
    EXPECT_EQ(on.max_requests_processed, 500u);
    EXPECT_EQ(on.extraction_flags, 7u);
    EXPECT_EQ(on.monitored_ports[0], 80);
    EXPECT_EQ(on.monitored_ports[1], 8000);
    EXPECT_EQ(on.monitored_ports[2], 8080);
    EXPECT_EQ(on.monitored_ports[3], 0);
    EXPECT_EQ(m_Loader.Switches, (std::vector<bool>{true}));

    Seen("GET /index.html HTTP/1.1");
    Seen("get / HTTP/1.1");
    const std::vector<IEvent *> parsed = Parsed();
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(*static_cast<const ULONG *>(parsed[0]->GetFieldData(FIELD_HTTP_METHOD)), HTTP_METHOD_GET);
    const auto *path = static_cast<const UNICODE_STRING *>(parsed[0]->GetFieldData(FIELD_HTTP_PATH));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(path->Buffer), path->Length / 2), u"/index.html");
    const auto *id = static_cast<const SIZED_BUFFER *>(parsed[0]->GetFieldData(FIELD_REQUEST_ID));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id->Data), id->Size), Id('a'));
    EXPECT_EQ(*static_cast<const ULONG64 *>(parsed[0]->GetFieldData(FIELD_CONTEXT_PROCESS_ID)), 4242u);
    EXPECT_EQ(*static_cast<const ULONG *>(parsed[1]->GetFieldData(FIELD_HTTP_METHOD)), HTTP_METHOD_NONE);
    EXPECT_EQ(parsed[1]->GetFieldData(FIELD_HTTP_PATH), nullptr);

    Stop(Id('a'));
    ASSERT_EQ(m_Loader.Records.size(), 2u);
    EXPECT_EQ(m_Loader.Records[1].max_requests_processed, 0u);
    EXPECT_EQ(m_Loader.Records[1].extraction_flags, 0u);
    EXPECT_EQ(m_Loader.Switches, (std::vector<bool>{true, false}));
    EXPECT_EQ(Responses(), (std::vector<std::pair<ULONG, std::string>>{{0, Id('a')}, {0, Id('a')}}));

    // Stopped: a late request is dropped without an event.
    Seen("GET /late HTTP/1.1");
    EXPECT_EQ(Parsed().size(), 2u);
}

TEST_F(InboundHttpTest, TriggerCases)
{
    struct Step {
        const char *Name;
        char Kind; // 's' start, 'n' start without the flag, 't' stop
        std::string Id;
        ULONG Status;
        bool IdInAnswer;
    };
    const Step steps[] = {
        {"short_id_refused", 's', Id('a', 15), 0xC0000134, false},
        {"no_flag", 'n', Id('a'), 0xC000000D, true},
        {"first_start", 's', Id('a'), 0, true},
        {"same_id_again", 's', Id('a', 20), 0, true},
        {"other_id_refused", 's', Id('b'), 0xC0000134, true},
        {"stop_other_id", 't', Id('b'), 0xC0000134, true},
        {"stop_right_id", 't', Id('a'), 0, true},
    };
    size_t answers = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.Name);
        if (step.Kind == 't') {
            Stop(step.Id);
        } else {
            Start(step.Id, step.Kind == 's');
        }
        const auto responses = Responses();
        ASSERT_EQ(responses.size(), ++answers);
        EXPECT_EQ(responses.back().first, step.Status);
        EXPECT_EQ(responses.back().second, step.IdInAnswer ? step.Id : "");
    }
    // Probes: on twice (the same id restarts the count), off for both stops.
    EXPECT_EQ(m_Loader.Switches, (std::vector<bool>{true, true, false, false}));
}

TEST_F(InboundHttpTest, FailedMapUpdateLeavesTheFeatureWhenEnabling)
{
    m_Loader.UpdateResult = STATUS_INVALID_PARAMETER;
    Start(Id('c'));
    EXPECT_TRUE(m_Loader.Switches.empty());
    EXPECT_EQ(Responses().back().first, 0xC000000Du);
    Stop(Id('c')); // still switched off
    EXPECT_EQ(m_Loader.Switches, (std::vector<bool>{false}));
    m_Loader.UpdateResult = STATUS_SUCCESS;
    m_Loader.SwitchResult = STATUS_NOT_FOUND; // not an answer status: 0xC0000001
    Start(Id('c'));
    EXPECT_EQ(Responses().back().first, 0xC0000001u);
}

} // namespace
