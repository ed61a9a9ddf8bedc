// The cloud instance metadata actor: the provider table, the probe, the HTTP
// exchanges with the metadata services, tags, network interfaces and the
// billing events.

#define QV_TRACE_FACILITY 14

#include "visibility/metadata/instance_metadata_actor.h"

#include <unistd.h>

#include <cstring>

#include "cloud/net/http_response.h"
#include "cloud/net/socket.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/hardware_property.h"
#include "core/work_queue_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"
#include "runtime/formats/json_writer.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr LONG64 kExchangeTimeout = 2 * SOCKET_ONE_SECOND;
constexpr ULONG kJsonBufferBytes = 8192;
constexpr ULONG kMaxDocumentRequests = 7;
constexpr ULONG kInterfaceRequestBytes = 1024;
// Room for a tag key of 128 bytes percent-encoded (each byte at most three).
constexpr size_t kTagRequestBytes = 220 + 2 * METADATA_MAX_TAG_KEY;
constexpr UNICODE_STRING kQueryFlagsName = RTL_CONSTANT_STRING(u"IMQF");
constexpr UNICODE_STRING kBillingTypeName = RTL_CONSTANT_STRING(u"BT");

constexpr METADATA_REQUEST kAwsRequests[] = {
    {"/latest/dynamic/instance-identity/document", "instanceId", METADATA_CHECK_JSON_KEY},
};
constexpr METADATA_REQUEST kAzureRequests[] = {
    {"/metadata/instance?api-version=2019-08-15", "vmId", METADATA_CHECK_JSON_KEY},
};
constexpr METADATA_REQUEST kGoogleRequests[] = {
    {"/computeMetadata/v1/instance/machine-type", "machineType", METADATA_CHECK_NONE},
    {"/computeMetadata/v1/instance/id", "id", METADATA_CHECK_DIGITS},
    {"/computeMetadata/v1/instance/hostname", "hostname", METADATA_CHECK_NONE},
    {"/computeMetadata/v1/instance/name", "name", METADATA_CHECK_NONE},
    {"/computeMetadata/v1/instance/zone", "zone", METADATA_CHECK_NONE},
    {"/computeMetadata/v1/project/numeric-project-id", "numericProjectId", METADATA_CHECK_NONE},
    {"/computeMetadata/v1/project/project-id", "projectId", METADATA_CHECK_NONE},
};
constexpr METADATA_REQUEST kOracleRequests[] = {
    {"/opc/v2/instance/shape", "shape", METADATA_CHECK_NONE},
    {"/opc/v2/instance/id", "id", METADATA_CHECK_NONE},
    {"/opc/v2/instance/hostname", "hostname", METADATA_CHECK_NONE},
    {"/opc/v2/instance/displayName", "displayName", METADATA_CHECK_NONE},
    {"/opc/v2/instance/ociAdName", "ociAdName", METADATA_CHECK_NONE},
    {"/opc/v2/instance/compartmentId", "compartmentId", METADATA_CHECK_NONE},
    {"/opc/v2/instance/tenantId", "tenantId", METADATA_CHECK_NONE},
};

constexpr const char *kAwsDocumentPath = "/latest/dynamic/instance-identity/document";
constexpr const char *kAwsSignaturePath = "/latest/dynamic/instance-identity/pkcs7";
constexpr const char *kMacsPath = "/latest/meta-data/network/interfaces/macs";

constexpr METADATA_PROVIDER kProviders[METADATA_PROVIDER_COUNT] = {
    {METADATA_PROVIDER_AWS_TOKEN, 0x1, false, kAwsRequests, 1, false, kAwsSignaturePath, true, true, nullptr,
     kAwsDocumentPath},
    {METADATA_PROVIDER_AWS, 0x1, false, kAwsRequests, 1, false, kAwsSignaturePath, false, true, nullptr,
     kAwsDocumentPath},
    {METADATA_PROVIDER_AZURE, 0x2, false, kAzureRequests, 1, false,
     "/metadata/attested/document?api-version=2019-08-15", false, false, "Metadata: true",
     "/metadata/instance?api-version=2019-08-15"},
    {METADATA_PROVIDER_GOOGLE, 0x4, true, kGoogleRequests, 7, true, nullptr, false, false, "Metadata-Flavor: Google",
     "/computeMetadata/v1/?recursive=true&json=true"},
    {METADATA_PROVIDER_ORACLE, 0x8, false, kOracleRequests, 7, true, nullptr, false, false,
     "Authorization: Bearer Oracle", "/opc/v2/instance/?recursive=true&json=true"},
};

std::atomic<const METADATA_ENDPOINTS *> g_Endpoints{&kMetadataEndpoints};

const char *HostOf(const METADATA_PROVIDER *provider)
{
    const METADATA_ENDPOINTS *endpoints = g_Endpoints.load();
    return provider->GoogleHost ? endpoints->GoogleHost : endpoints->Endpoint;
}

// A UTF-16 copy of UTF-8 text for an event field.
struct WideText {
    UNICODE_STRING Text{};
    ~WideText() { RtlFreeUnicodeString(&Text); }
    NTSTATUS From(const std::string &text)
    {
        const NTSTATUS status = Utf8ToUnicodeStringBuffer(&Text, text.data(), static_cast<ULONG>(text.size()));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert %.1000s to Unicode: %!STATUS!", text.c_str(), status);
        }
        return status;
    }
};

NTSTATUS ReadStoreValue(PCUNICODE_STRING name, ULONG *value)
{
    *value = 0;
    ISettingsReader *reader = QvSettingsReader();
    if (reader == nullptr) {
        return STATUS_NOT_FOUND;
    }
    ULONG length = sizeof(*value);
    ULONG read = 0;
    const NTSTATUS status = reader->SimpleStoreRead(name, &read, &length);
    if (NT_SUCCESS(status)) {
        *value = read;
    }
    return status;
}

// An escaped JSON object of parallel key and value arrays.
NTSTATUS WriteJsonObject(const std::vector<std::string> &keys, const std::vector<std::string> &values, ULONG capacity,
                         std::string *out)
{
    std::vector<const char *> keyPointers;
    std::vector<ULONG> keyLengths;
    std::vector<const char *> valuePointers;
    std::vector<ULONG> valueLengths;
    for (size_t i = 0; i < keys.size(); ++i) {
        keyPointers.push_back(keys[i].data());
        keyLengths.push_back(static_cast<ULONG>(keys[i].size()));
        valuePointers.push_back(values[i].data());
        valueLengths.push_back(static_cast<ULONG>(values[i].size()));
    }
    std::string buffer(capacity, '\0');
    ULONG length = capacity;
    const NTSTATUS status = JsonWrite(buffer.data(), &length, keyPointers.data(), keyLengths.data(),
                                      valuePointers.data(), valueLengths.data(), static_cast<ULONG>(keys.size()));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create JSON object: %!STATUS!", status);
        return status;
    }
    buffer.resize(length);
    *out = std::move(buffer);
    return STATUS_SUCCESS;
}

} // namespace

// What a connect hands back: the socket, released with the holder.
struct ISocketHolder {
    ISocket *Socket = nullptr;
    ~ISocketHolder()
    {
        if (Socket != nullptr) {
            Socket->Disconnect();
            Socket->Release();
        }
    }
};

const METADATA_ENDPOINTS *InstallMetadataEndpointsForTest(const METADATA_ENDPOINTS *endpoints)
{
    return g_Endpoints.exchange(endpoints != nullptr ? endpoints : &kMetadataEndpoints);
}

const METADATA_PROVIDER *GetMetadataProviders() { return kProviders; }

CloudInstanceMetadataActor::CloudInstanceMetadataActor(ComponentContext *context) : Actor(context) {}

CloudInstanceMetadataActor::~CloudInstanceMetadataActor()
{
    if (m_Queue != nullptr) {
        m_Queue->ReleaseWorkItem(this);
    }
    if (m_Gate != nullptr) {
        QvDestroyEvent(m_Gate);
        delete m_Gate;
    }
    if (m_Queue != nullptr) {
        m_Queue->Release();
    }
}

NTSTATUS CloudInstanceMetadataActor::Initialize()
{
    void *queue = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue);
    if (NT_SUCCESS(status) && queue == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create work queue: %!STATUS!", status);
        return status;
    }
    m_Queue = static_cast<IWorkQueueObject *>(static_cast<IWorkQueue *>(queue));
    m_Gate = new (std::nothrow) QV_EVENT;
    if (m_Gate == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate event");
        return STATUS_NO_MEMORY;
    }
    status = QvInitializeEvent(m_Gate, FALSE, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize event: %!STATUS!", status);
        delete m_Gate;
        m_Gate = nullptr;
    }
    return status;
}

void CloudInstanceMetadataActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == METADATA_EVENT_AGENT_CONNECT) {
        IEventBus *bus = nullptr;
        NTSTATUS status =
            ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
        if (NT_SUCCESS(status) && bus == nullptr) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
            return;
        }
        ThrowBillingUpdated(bus);
        ThrowBillingMetrics(bus);
        bus->Release();
        return;
    }
    if (type != METADATA_EVENT_REQUEST) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid event Id to process: %08x", event->GetEventId());
        return;
    }
    if (QvWaitForEvent(m_Gate, 0) == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Collecting instance metadata already in progress");
        return;
    }
    const auto *flag = static_cast<const UCHAR *>(event->GetFieldData(FIELD_COLLECT_NETWORK_INTERFACES));
    m_CollectInterfaces.store(flag != nullptr ? *flag : 0);
    AddRef(); // the work item's, dropped by its cleanup
    const NTSTATUS status = m_Queue->CreateAndActivateWorkItem(&CollectRoutine, &CollectCleanup, this, this, 0);
    if (!NT_SUCCESS(status)) {
        Release();
        QvSetEvent(m_Gate);
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create & activate work item: %!STATUS!", status);
    }
}

void CloudInstanceMetadataActor::CollectRoutine(void *context)
{
    auto *self = static_cast<CloudInstanceMetadataActor *>(context);
    self->CollectInstanceMetadata();
    self->m_CollectionsDone.fetch_add(1);
}

void CloudInstanceMetadataActor::CollectCleanup(void *context)
{
    auto *self = static_cast<CloudInstanceMetadataActor *>(context);
    QvSetEvent(self->m_Gate);
    self->Release();
}

void CloudInstanceMetadataActor::CollectInstanceMetadata()
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return;
    }
    Collected collected;
    const METADATA_PROVIDER *found = m_Cached.load();
    if (found != nullptr) {
        status = FetchMetadata(found, &collected);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not fetch instance metadata for provider Id (%d): %!STATUS!",
                     static_cast<int>(found->ProviderId), status);
            found = nullptr;
        }
    } else {
        ULONG flags = 0;
        status = ReadStoreValue(&kQueryFlagsName, &flags);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not read metadata query flags from the simple store: %!STATUS!", status);
            bus->Release();
            return;
        }
        for (const METADATA_PROVIDER &row : kProviders) {
            if ((flags & row.QueryFlag) != 0) {
                continue;
            }
            collected = Collected{};
            status = FetchMetadata(&row, &collected);
            if (NT_SUCCESS(status)) {
                found = &row;
                m_Cached.store(found);
                break;
            }
            if (status == STATUS_FAIL_CHECK) {
                const NTSTATUS thrown =
                    FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_INVALID_INSTANCE_METADATA, bus, ULONG{0});
                if (!NT_SUCCESS(thrown)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate InvalidInstanceMetadata: %!STATUS!", thrown);
                }
                break;
            }
        }
    }
    if (found != nullptr) {
        if (collected.Document.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Instance Metadata retrieval failed for provider %d",
                     static_cast<int>(found->ProviderId));
        } else if (found->SignaturePath != nullptr && !collected.HasSignature) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Metadata signature retrieval failed for provider %d",
                     static_cast<int>(found->ProviderId));
        } else {
            (void)ThrowInstanceMetadata(bus, found, collected);
        }
    }
    bus->Release();
}

NTSTATUS CloudInstanceMetadataActor::ThrowInstanceMetadata(IEventBus *bus, const METADATA_PROVIDER *provider,
                                                           const Collected &collected)
{
    WideText url;
    NTSTATUS status = url.From(std::string("http://") + HostOf(provider) + provider->DocumentUrlPath);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WideText document;
    WideText signature;
    WideText tags;
    WideText interfacesUrl;
    WideText interfaces;
    if (!NT_SUCCESS(status = document.From(collected.Document)) ||
        (collected.HasSignature && !NT_SUCCESS(status = signature.From(collected.Signature)))) {
        return status;
    }
    const bool withTags = collected.HasTags && NT_SUCCESS(tags.From(collected.Tags));
    bool withInterfaces = false;
    if (collected.HasInterfaces) {
        withInterfaces = NT_SUCCESS(interfacesUrl.From(std::string("http://") + HostOf(provider) + kMacsPath)) &&
                         NT_SUCCESS(interfaces.From(collected.Interfaces));
        if (!withInterfaces) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create unicode string: %!STATUS!", STATUS_NO_MEMORY);
        }
    }
    const ULONG providerId = provider->ProviderId;
    status = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_INSTANCE_METADATA, bus, ULONG{FIELD_INSTANCE_METADATA_PROVIDER}, &providerId,
        ULONG{FIELD_INSTANCE_METADATA_SOURCE_URL}, &url.Text, ULONG{FIELD_INSTANCE_METADATA_DOCUMENT}, &document.Text,
        ULONG{FIELD_INSTANCE_METADATA_SIGNATURE}, collected.HasSignature ? &signature.Text : nullptr,
        ULONG{FIELD_INSTANCE_TAGS}, withTags ? &tags.Text : nullptr,
        ULONG{FIELD_INSTANCE_NETWORK_INTERFACES_SOURCE_URL}, withInterfaces ? &interfacesUrl.Text : nullptr,
        ULONG{FIELD_INSTANCE_NETWORK_INTERFACES}, withInterfaces ? &interfaces.Text : nullptr, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate InstanceMetadata: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CloudInstanceMetadataActor::StopRequested()
{
    IEventBus *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get event bus stop state: %!STATUS!", status);
        return status;
    }
    void *object = nullptr;
    status = bus->QueryInterface(IID_IEventBusStopState, &object);
    bus->Release();
    if (!NT_SUCCESS(status) || object == nullptr) {
        // A bus without a stop state never stops an exchange.
        return STATUS_SUCCESS;
    }
    auto *stopState = static_cast<IEventBusStopState *>(object);
    const bool stopping = stopState->IsStopSignalled() != FALSE;
    stopState->Release();
    return stopping ? STATUS_CANCELLED : STATUS_SUCCESS;
}

NTSTATUS CloudInstanceMetadataActor::FetchMetadata(const METADATA_PROVIDER *provider, Collected *collected)
{
    if (provider->RequestCount > kMaxDocumentRequests) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Too many metadata requests: %lu",
                 static_cast<unsigned long>(provider->RequestCount));
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = StopRequested();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const char *host = HostOf(provider);
    std::vector<std::string> keys;
    std::vector<std::string> bodies;
    ULONG failures = 0;
    for (ULONG i = 0; i < provider->RequestCount; ++i) {
        const METADATA_REQUEST &request = provider->Requests[i];
        std::string body;
        ULONG code = 0;
        status = HttpExchange(provider, BuildMetadataRequest("GET", request.Path, host, provider->ExtraHeader), &body,
                              &code);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SendHttpRequest returned %!STATUS!", status);
            return status;
        }
        if (code != 200) {
            if (++failures == provider->RequestCount) {
                return STATUS_FILE_INVALID;
            }
            continue;
        }
        status = ValidateMetadata(request.Check, body.c_str(), static_cast<ULONG>(body.size()), request.Key);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        keys.emplace_back(request.Key);
        bodies.push_back(std::move(body));
    }
    if (provider->SignaturePath != nullptr) {
        std::string body;
        ULONG code = 0;
        status = HttpExchange(
            provider, BuildMetadataRequest("GET", provider->SignaturePath, host, provider->ExtraHeader), &body, &code);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SendHttpRequest returned %!STATUS!", status);
            return status;
        }
        if (code != 200) {
            return STATUS_FILE_INVALID;
        }
        collected->Signature = std::move(body);
        collected->HasSignature = true;
    }
    if (provider->Combine) {
        status = WriteJsonObject(keys, bodies, kJsonBufferBytes, &collected->Document);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else if (!bodies.empty()) {
        collected->Document = std::move(bodies[0]);
    }
    if (provider->TagsAndInterfaces) {
        status = CollectTags(provider, &collected->Tags);
        if (NT_SUCCESS(status)) {
            collected->HasTags = true;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "No tags found %!STATUS!", status);
        }
        if (m_CollectInterfaces.load() != 0) {
            status = CollectNetworkInterfaces(provider, &collected->Interfaces);
            if (NT_SUCCESS(status)) {
                collected->HasInterfaces = true;
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot retrieve network interfaces for provider %u: %!STATUS!",
                         provider->ProviderId, status);
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloudInstanceMetadataActor::ConnectToMetadataService(const METADATA_PROVIDER *provider, ISocketHolder *holder)
{
    void *object = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_TcpSocket, IID_ISocket, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create socket: %!STATUS!", status);
        return status;
    }
    holder->Socket = static_cast<ISocket *>(object);
    holder->Socket->SetVerbose(false);
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(g_Endpoints.load()->Port));
    LONG64 timeout = kExchangeTimeout;
    const bool quiet = m_ConnectFailureLogged.load();
    status =
        holder->Socket->Connect(HostOf(provider), service, nullptr, &timeout, quiet ? SOCKET_FLAG_QUIET_TIMEOUTS : 0);
    if (!NT_SUCCESS(status) && !m_ConnectFailureLogged.exchange(true)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Connect returned %!STATUS!", status);
    }
    return status;
}

NTSTATUS CloudInstanceMetadataActor::SendAndReceive(const METADATA_PROVIDER *provider, const std::string &request,
                                                    std::string *body, ULONG *status)
{
    body->clear();
    *status = 0;
    // The bus's stop event is a condition, not a descriptor the socket could
    // watch: it is looked at before every connection instead.
    NTSTATUS result = StopRequested();
    if (!NT_SUCCESS(result)) {
        return result;
    }
    ISocketHolder holder;
    result = ConnectToMetadataService(provider, &holder);
    if (!NT_SUCCESS(result)) {
        return result;
    }
    LONG64 timeout = kExchangeTimeout;
    result = holder.Socket->Send(reinterpret_cast<const UCHAR *>(request.data()), static_cast<LONG>(request.size()),
                                 nullptr, &timeout);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Send returned %!STATUS!", result);
        return result;
    }
    UCHAR *received = nullptr;
    ULONG length = 0;
    const LONG64 receiveTimeout = kExchangeTimeout;
    ISocket *socket = holder.Socket;
    result = RecvHTTPResponse(&socket, &receiveTimeout, &received, &length, status);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RecvHTTPResponse returned %!STATUS!", result);
        return result;
    }
    if (received != nullptr) {
        body->assign(reinterpret_cast<const char *>(received), length);
        ExFreePoolWithTag(received, QV_TAG_HTTP_RESPONSE);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloudInstanceMetadataActor::HttpExchange(const METADATA_PROVIDER *provider, const std::string &request,
                                                  std::string *body, ULONG *status)
{
    if (!provider->Token) {
        return SendAndReceive(provider, request, body, status);
    }
    std::string token;
    ULONG code = 0;
    const std::string tokenRequest = BuildMetadataRequest("PUT", "/latest/api/token", HostOf(provider),
                                                          "X-aws-ec2-metadata-token-ttl-seconds: 5400");
    NTSTATUS result = SendAndReceive(provider, tokenRequest, &token, &code);
    if (NT_SUCCESS(result) && code != 200) {
        result = STATUS_FILE_INVALID;
    }
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve token %!STATUS!", result);
        return result;
    }
    std::string withToken;
    result = AttachMetadataToken(request, token.data(), static_cast<ULONG>(token.size()), &withToken);
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not attach token %!STATUS!", result);
        return result;
    }
    return SendAndReceive(provider, withToken, body, status);
}

NTSTATUS CloudInstanceMetadataActor::CollectTags(const METADATA_PROVIDER *provider, std::string *tags)
{
    const char *host = HostOf(provider);
    std::string listing;
    ULONG code = 0;
    NTSTATUS status = HttpExchange(
        provider, BuildMetadataRequest("GET", "/latest/meta-data/tags/instance", host, nullptr), &listing, &code);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SendHttpRequest returned %!STATUS!", status);
        return status;
    }
    if (code != 200) {
        return STATUS_INTERNAL_ERROR;
    }
    const std::vector<MetadataTagKey> keys = SplitTagKeys(listing.data(), static_cast<ULONG>(listing.size()));
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const MetadataTagKey &key : keys) {
        std::string request;
        status = BuildTagRequest(key.Raw, host, kTagRequestBytes, &request);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not construct tag value request %!STATUS!", status);
            return status;
        }
        std::string value;
        status = HttpExchange(provider, request, &value, &code);
        if (!NT_SUCCESS(status) || code != 200) {
            QV_TRACE(TRACE_LEVEL_WARNING, "HTTP request for tag value failed: %!STATUS! [%d] - tag will be skipped",
                     status, static_cast<int>(code));
            value.clear();
        } else if (value.size() > METADATA_MAX_TAG_VALUE) {
            QV_TRACE(TRACE_LEVEL_WARNING, "tagValueBufLens[%lu] too long. Truncating",
                     static_cast<unsigned long>(names.size()));
            value.resize(METADATA_MAX_TAG_VALUE);
        }
        names.push_back(key.Valid ? key.Raw : METADATA_INVALID_KEY);
        values.push_back(std::move(value));
    }
    // Every byte may become six when escaped.
    const ULONG capacity =
        static_cast<ULONG>(keys.size()) * 6 * (METADATA_MAX_TAG_KEY + METADATA_MAX_TAG_VALUE + 7) + 3;
    return WriteJsonObject(names, values, capacity, tags);
}

NTSTATUS CloudInstanceMetadataActor::FetchChecked(const METADATA_PROVIDER *provider, const std::string &path,
                                                  ULONG check, std::string *body)
{
    if (path.size() + 256 > kInterfaceRequestBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot build request format string: %!STATUS!", STATUS_BUFFER_OVERFLOW);
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG code = 0;
    NTSTATUS status = HttpExchange(provider, BuildMetadataRequest("GET", path, HostOf(provider), nullptr), body, &code);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot SendHttpRequest: %!STATUS!", status);
        return status;
    }
    if (code != 200) {
        return STATUS_METADATA_REQUEST_REFUSED;
    }
    status = ValidateMetadata(check, body->c_str(), static_cast<ULONG>(body->size()), nullptr);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Instance metadata did not pass the required checks: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CloudInstanceMetadataActor::CollectNetworkInterfaces(const METADATA_PROVIDER *provider,
                                                              std::string *interfaces)
{
    struct Item {
        const char *PathEnd;
        ULONG Check;
        ULONG Minimum;
        ULONG Maximum;
        const char *FetchFailure;
        const char *SizeFailure;
    };
    static constexpr Item kItems[] = {
        {"vpc-id", METADATA_CHECK_ALNUM_DASH, 12, 21, "Cannot retrieve VPC ID: %!STATUS!", "Invalid VPC ID size: %u"},
        {"vpc-ipv4-cidr-block", METADATA_CHECK_NONE, 9, 18, "Cannot retrieve VPC IPv4 CIDR block: %!STATUS!",
         "Invalid VPC IPv4 CIDR block size: %u"},
        {"subnet-id", METADATA_CHECK_ALNUM_DASH, 15, 24, "Cannot retrieve subnet ID: %!STATUS!",
         "Invalid subnet ID size: %u"},
        {"subnet-ipv4-cidr-block", METADATA_CHECK_NONE, 9, 18, "Cannot retrieve subnet IPv4 CIDR block: %!STATUS!",
         "Invalid subnet IPv4 CIDR block size: %u"},
    };
    std::string macList;
    NTSTATUS status = FetchChecked(provider, kMacsPath, METADATA_CHECK_NONE, &macList);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot retrieve MAC addresses: %!STATUS!", status);
        return status;
    }
    std::vector<std::string> macs;
    bool more = false;
    status = SplitMacList(macList.data(), static_cast<ULONG>(macList.size()), &macs, &more);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::string array = "[";
    for (const std::string &mac : macs) {
        std::vector<std::string> keys = {"mac"};
        std::vector<std::string> values = {mac};
        for (const Item &item : kItems) {
            std::string value;
            status =
                FetchChecked(provider, std::string(kMacsPath) + "/" + mac + "/" + item.PathEnd, item.Check, &value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, item.FetchFailure, status);
                return status;
            }
            if (value.size() < item.Minimum || value.size() > item.Maximum) {
                QV_TRACE(TRACE_LEVEL_ERROR, item.SizeFailure, static_cast<unsigned>(value.size()));
                return STATUS_INVALID_BUFFER_SIZE;
            }
            keys.emplace_back(item.PathEnd);
            values.push_back(std::move(value));
        }
        std::string object;
        status = WriteJsonObject(keys, values, 6 * 128 + 128, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot append buffer: %!STATUS!", status);
            return status;
        }
        if (array.size() > 1) {
            array.push_back(',');
        }
        array += object;
    }
    if (more) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Too many MAC addresses received, continuing without them");
    }
    if (macs.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot find MAC addresses");
        return STATUS_NOT_FOUND;
    }
    array.push_back(']');
    *interfaces = std::move(array);
    return STATUS_SUCCESS;
}

void CloudInstanceMetadataActor::ThrowBillingUpdated(IEventBus *bus)
{
    ULONG value = 0;
    NTSTATUS status = ReadStoreValue(&kBillingTypeName, &value);
    if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read billing type from the simple store: %!STATUS!", status);
        return;
    }
    ULONG type = value;
    const ULONG *raw = nullptr;
    if (value > 1) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unknown billing type value found in the simple store: %u", value);
        type = 0;
        raw = &value;
    }
    status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_BILLING_UPDATED, bus, ULONG{FIELD_BILLING_TYPE}, &type,
                                       ULONG{FIELD_BILLING_TYPE_VALUE}, raw, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate BillingUpdated: %!STATUS!", status);
    }
}

void CloudInstanceMetadataActor::ThrowBillingMetrics(IEventBus *bus)
{
    void *object = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_HwFeatureManager, IID_IHardwareProperty, &object);
    if (NT_SUCCESS(status) && object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create IHardwareProperty: %!STATUS!", status);
        return;
    }
    auto *hardware = static_cast<IHardwareProperty *>(object);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const ULONG processors = online > 0 ? static_cast<ULONG>(online) : 0;
    ULONG64 memory = 0;
    const void *value = nullptr;
    ULONG64 size = sizeof(memory);
    status = hardware->GetProperty(HW_PROPERTY_TOTAL_MEMORY, &value, &size);
    if (NT_SUCCESS(status) && value != nullptr && size == sizeof(memory)) {
        memcpy(&memory, value, sizeof(memory));
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get total memory: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_INFO_LENGTH_MISMATCH : status);
    }
    hardware->Release();
    if (processors == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid processor count: %u", processors);
        return;
    }
    if (memory == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid total memory: %llu", static_cast<unsigned long long>(memory));
        return;
    }
    status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_BILLING_METRICS, bus, ULONG{FIELD_PROCESSOR_COUNT},
                                       &processors, ULONG{FIELD_TOTAL_PHYSICAL_MEMORY}, &memory, ULONG{0});
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate BillingMetrics: %!STATUS!", status);
    }
}

NTSTATUS CreateCloudInstanceMetadataActor(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) CloudInstanceMetadataActor(context);
    if (actor == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate actor.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Initialize: %!STATUS!", status);
        actor->Release();
        return status;
    }
    *object = static_cast<IObject *>(static_cast<IEventReceiver *>(actor));
    return STATUS_SUCCESS;
}
