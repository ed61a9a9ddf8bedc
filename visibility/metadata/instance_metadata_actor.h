#pragma once
// CloudInstanceMetadataActor (class 0x400043E): on request probes the
// instance metadata services of the public clouds in a fixed order over
// plain HTTP, keeps the first provider that answers with a valid identity
// document and throws it, with the signature where the provider has one and,
// on AWS, the instance tags and network interfaces. The collection runs on
// the shared passive work queue, one at a time. On the cloud link's connect
// it reports the billing type setting and the host's processors and memory.

#include <atomic>
#include <string>

#include "core/object.h"
#include "runtime/sync/event.h"
#include "visibility/metadata/metadata_checks.h"

class IEventBus;
class IWorkQueueObject;

inline constexpr ULONG CLID_CloudInstanceMetadataActor = 0x400043E;

// Event types handled.
inline constexpr USHORT METADATA_EVENT_AGENT_CONNECT = 313;
inline constexpr USHORT METADATA_EVENT_REQUEST = 3736;

// Provider ids.
enum : ULONG {
    METADATA_PROVIDER_AWS = 1,
    METADATA_PROVIDER_AZURE = 2,
    METADATA_PROVIDER_GOOGLE = 3,
    METADATA_PROVIDER_AWS_TOKEN = 4,
    METADATA_PROVIDER_ORACLE = 6,
};

// Where the services answer: the link-local address of the clouds, the
// Google Cloud metadata host name, and the port.
struct METADATA_ENDPOINTS {
    const char *Endpoint;
    const char *GoogleHost;
    USHORT Port;
};
inline constexpr METADATA_ENDPOINTS kMetadataEndpoints{"169.254.169.254", "metadata.google.internal", 80};
// Tests: another table (null restores the built-in one); returns the old one.
const METADATA_ENDPOINTS *InstallMetadataEndpointsForTest(const METADATA_ENDPOINTS *endpoints);

struct METADATA_REQUEST {
    const char *Path;
    const char *Key; // the JSON key: of the validation, or of the combined object
    ULONG Check;
};

struct METADATA_PROVIDER {
    ULONG ProviderId;
    ULONG QueryFlag;
    bool GoogleHost;
    const METADATA_REQUEST *Requests;
    ULONG RequestCount;
    bool Combine;
    const char *SignaturePath; // null: none
    bool Token;
    bool TagsAndInterfaces;
    const char *ExtraHeader;
    const char *DocumentUrlPath;
};
inline constexpr ULONG METADATA_PROVIDER_COUNT = 5;
const METADATA_PROVIDER *GetMetadataProviders();

class CloudInstanceMetadataActor : public Actor {
public:
    explicit CloudInstanceMetadataActor(ComponentContext *context);
    ~CloudInstanceMetadataActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // The result of one collection, as the event carries it (UTF-8).
    struct Collected {
        std::string Document;
        std::string Signature;
        bool HasSignature = false;
        std::string Tags;
        bool HasTags = false;
        std::string Interfaces;
        bool HasInterfaces = false;
    };
    NTSTATUS FetchMetadata(const METADATA_PROVIDER *provider, Collected *collected);
    // One request and its response (*status the HTTP status).
    NTSTATUS HttpExchange(const METADATA_PROVIDER *provider, const std::string &request, std::string *body,
                          ULONG *status);

    // Tests: the provider that answered last (null: none), and whether a
    // collection is running (the gate is not signalled).
    const METADATA_PROVIDER *CachedProvider() const { return m_Cached.load(); }
    ULONG CollectionsDone() const { return m_CollectionsDone.load(); }
    // Tests and fuzzers that call FetchMetadata themselves.
    void SetCollectNetworkInterfacesForTest(bool on) { m_CollectInterfaces.store(on ? 1 : 0); }

private:
    static void CollectRoutine(void *context);
    static void CollectCleanup(void *context);
    void CollectInstanceMetadata();
    NTSTATUS ThrowInstanceMetadata(IEventBus *bus, const METADATA_PROVIDER *provider, const Collected &collected);
    NTSTATUS ConnectToMetadataService(const METADATA_PROVIDER *provider, struct ISocketHolder *holder);
    NTSTATUS SendAndReceive(const METADATA_PROVIDER *provider, const std::string &request, std::string *body,
                            ULONG *status);
    NTSTATUS CollectTags(const METADATA_PROVIDER *provider, std::string *tags);
    NTSTATUS CollectNetworkInterfaces(const METADATA_PROVIDER *provider, std::string *interfaces);
    NTSTATUS FetchChecked(const METADATA_PROVIDER *provider, const std::string &path, ULONG check, std::string *body);
    NTSTATUS StopRequested();
    void ThrowBillingUpdated(IEventBus *bus);
    void ThrowBillingMetrics(IEventBus *bus);

    IWorkQueueObject *m_Queue = nullptr;
    QV_EVENT *m_Gate = nullptr;
    std::atomic<bool> m_ConnectFailureLogged{false};
    std::atomic<const METADATA_PROVIDER *> m_Cached{nullptr};
    std::atomic<UCHAR> m_CollectInterfaces{0};
    std::atomic<ULONG> m_CollectionsDone{0};
};

NTSTATUS CreateCloudInstanceMetadataActor(ComponentContext *context, IObject **object);
