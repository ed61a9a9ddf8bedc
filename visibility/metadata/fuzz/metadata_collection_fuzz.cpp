// A whole metadata collection over scripted responses: every connection the
// actor opens reads the next response of the input (responses separated by
// "\n@@\n", each cut into pieces as the network might deliver it), and the
// first byte picks the provider and whether interfaces are asked for. The
// documents, tags and interfaces the actor builds parse as JSON.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/net/socket.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "runtime/formats/json_tokenizer.h"
#include "runtime/testing/fuzz_support.h"
#include "visibility/metadata/instance_metadata_actor.h"

namespace {

std::vector<std::string> g_Responses;
size_t g_Next = 0;

class ScriptedSocket final : public ISocket {
public:
    ULONG AddRef() override { return ++m_References; }
    ULONG Release() override
    {
        const ULONG left = --m_References;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    ULONG GetRefCount() override { return m_References; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_ISocket || interfaceId == IID_IObject) {
            AddRef();
            *object = static_cast<ISocket *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS Connect(PCUNICODE_STRING, USHORT, const int *, LONG64 *, ULONG, ULONG *, PSIZED_BUFFER *) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Connect(const char *, const char *, const int *, LONG64 *, ULONG) override
    {
        if (g_Next >= g_Responses.size()) {
            return STATUS_CONNECTION_REFUSED;
        }
        m_Response = g_Responses[g_Next++];
        return STATUS_SUCCESS;
    }
    NTSTATUS Disconnect() override { return STATUS_SUCCESS; }
    bool IsConnected() override { return true; }
    NTSTATUS Send(const UCHAR *data, LONG length, const int *, LONG64 *) override
    {
        const std::string request(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
        const std::string line = request.substr(0, request.find("\r\n"));
        size_t blanks = 0;
        for (char c : line) {
            QV_FUZZ_CHECK(c != '\n' && c != '\r');
            blanks += c == ' ' ? 1 : 0;
        }
        QV_FUZZ_CHECK(blanks == 2);
        return STATUS_SUCCESS;
    }
    NTSTATUS Receive(UCHAR **data, ULONG *length) override
    {
        *data = m_Buffer;
        const size_t count = std::min<size_t>(m_Response.size() - m_Offset, 997); // odd pieces
        memcpy(m_Buffer, m_Response.data() + m_Offset, count);
        m_Offset += count;
        *length = static_cast<ULONG>(count);
        return STATUS_SUCCESS;
    }
    NTSTATUS ReceiveExact(UCHAR *, LONG, const int *, LONG64 *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS WaitForReceive(const int *, LONG64 *) override { return STATUS_SUCCESS; }
    NTSTATUS WaitForReceiveRemaining(const int *, LONG64 *) override { return STATUS_SUCCESS; }
    bool IsVerbose() override { return false; }
    void SetVerbose(bool) override {}
    void AllowLocalPort() override {}
    void RevertLocalPort() override {}
    NTSTATUS GetLocalAddress(void *) override { return STATUS_NOT_IMPLEMENTED; }

private:
    std::string m_Response;
    size_t m_Offset = 0;
    UCHAR m_Buffer[1024];
    ULONG m_References = 1;
};

NTSTATUS CreateScriptedSocket(ComponentContext *, IObject **object)
{
    *object = static_cast<ISocket *>(new ScriptedSocket());
    return STATUS_SUCCESS;
}

qv::testing::ManifestBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

void NoToken(void *, ULONG, const char *, ULONG, const char *, ULONG, ULONG64) {}

bool ParsesAsJson(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20) {
            return false;
        }
    }
    return JsonParse(text.data(), static_cast<ULONG>(text.size()), &NoToken, nullptr) == STATUS_SUCCESS;
}

} // namespace

constexpr CLASS_TABLE_ENTRY kFuzzClasses[] = {
    {CLID_TcpSocket, CreateScriptedSocket},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kFuzzClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    static auto *program = new qv::testing::ProgramContext({CLID_TcpSocket, CLID_WorkQueuePassive});
    static auto *bus = new qv::testing::ManifestBus(nullptr);
    static CloudInstanceMetadataActor *actor = [] {
        bus->SetContext(program->Context());
        g_Bus = bus;
        SetActiveEventBusRoutine(&ActiveBus);
        auto *created = new (QvNonPaged, QV_TAG_OBJECT) CloudInstanceMetadataActor(program->Context());
        return NT_SUCCESS(created->Initialize()) ? created : nullptr;
    }();
    (void)quiet;
    if (size == 0 || actor == nullptr) {
        return 0;
    }
    const METADATA_PROVIDER *provider = &GetMetadataProviders()[data[0] % METADATA_PROVIDER_COUNT];
    actor->SetCollectNetworkInterfacesForTest((data[0] & 0x80) != 0);
    g_Responses.clear();
    g_Next = 0;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t at = 0;;) {
        const size_t next = input.find("\n@@\n", at);
        g_Responses.push_back(input.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            break;
        }
        at = next + 4;
    }
    CloudInstanceMetadataActor::Collected collected;
    if (NT_SUCCESS(actor->FetchMetadata(provider, &collected))) {
        if (provider->Combine) {
            QV_FUZZ_CHECK(ParsesAsJson(collected.Document));
        }
        if (collected.HasTags) {
            QV_FUZZ_CHECK(ParsesAsJson(collected.Tags));
        }
        if (collected.HasInterfaces) {
            QV_FUZZ_CHECK(ParsesAsJson(collected.Interfaces));
        }
    }
    return 0;
}
