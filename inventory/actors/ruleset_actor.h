#pragma once
// GlintwardVCIActor (class 0x40004B7): the owner of inventory source 0. It
// keeps the manifest of channel 602, asks for the ruleset file it names,
// checks the downloaded file's SHA-256 and holds the verified image for the
// source's scans. Four system tags switch the source on and off; tag 2089
// selects direct-file mode, in which each scan reads the newest ruleset file
// of the install directory (kept only when the file is root's own, not
// writable by group or others, and not a link).
//
// Two reader/writer locks, never held together: the channel lock over the
// manifest and the identity it names, the ruleset lock over the ruleset
// identity, version and bytes. No event is thrown with either held.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/content_channels.h"
#include "core/object.h"
#include "inventory/actors/scan_manager.h"
#include "inventory/actors/system_tag_state.h"
#include "runtime/sync/locks.h"

class IEventBus;
class ManifestRecord;

namespace VCI {

inline constexpr ULONG CLID_GlintwardVCIActor = 0x40004B7;
inline constexpr ULONG VCI_RULESET_CHANNEL = 602;
inline constexpr ULONG VCI_DOWNLOAD_COMPLETE_EVENT = 1619;
inline constexpr ULONG VCI_SCAN_REQUEST_EVENT = 2788;
inline constexpr ULONG VCI_MANIFEST_RECORD_MASK = 8;
inline constexpr ULONG VCI_RULESET_HASH_MAXIMUM = 64;
inline constexpr ULONG64 VCI_MANIFEST_MINIMUM = 28;
inline constexpr ULONG64 VCI_MANIFEST_MAXIMUM = 104857600;

inline constexpr ULONG64 VCI_TAG_DIRECT_FILE = InventoryTag(2089);
inline constexpr ULONG64 VCI_TAG_ENABLE = InventoryTag(825);
inline constexpr ULONG64 VCI_TAG_ENABLE_ALTERNATE = InventoryTag(1378);
inline constexpr ULONG64 VCI_TAG_DISABLE = InventoryTag(833);
inline constexpr ULONG64 VCI_TAG_DISABLE_ALTERNATE = InventoryTag(1676);

inline constexpr NTSTATUS STATUS_VCI_CHANNEL_EMPTY = QV_NTSTATUS(0xE01800D9);
inline constexpr NTSTATUS STATUS_VCI_CHANNEL_TOO_SMALL = QV_NTSTATUS(0xE01800DA);
inline constexpr NTSTATUS STATUS_VCI_CHANNEL_UNREQUESTED = QV_NTSTATUS(0xE01800DB);
inline constexpr NTSTATUS STATUS_VCI_CHANNEL_TOO_LARGE = QV_NTSTATUS(0xE01800DE);
inline constexpr NTSTATUS STATUS_VCI_HASH_TOO_LONG = QV_NTSTATUS(0xC000A101);

// Hash and file name of a ruleset file; set when both are present.
struct RulesetFileIdentity {
    std::vector<UCHAR> Hash;
    std::u16string Name;

    bool IsSet() const { return !Hash.empty() && !Name.empty(); }
    void Clear()
    {
        Hash.clear();
        Name.clear();
    }
    // The target keeps its content on every failure.
    NTSTATUS Assign(const SIZED_BUFFER *hash, PCUNICODE_STRING name);
};

// Throws a manifest record's download request.
using ManifestEventPopulator = std::function<NTSTATUS(IEventBus *bus, const ManifestRecord &record)>;

// Enabled: tag 825, or 1378 when 825 is clear, and neither 833 nor 1676.
bool RulesetSourceEnabled(TagTable &tags);

class GlintwardVCIActor : public SharedObjectBase,
                          public IEventReceiver,
                          public IChannelNotificationSink,
                          public ISystemTagReceiver,
                          public IScanOwner {
public:
    explicit GlintwardVCIActor(ComponentContext *context) : GlintwardVCIActor(context, ScanServices{context}) {}
    // Tests: their own queue, stores, collectors or scan routine.
    GlintwardVCIActor(ComponentContext *context, const ScanServices &services);
    ~GlintwardVCIActor() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    // Tests: no channel or tag registration; the tags come from
    // OnSystemTagsChanged.
    NTSTATUS InitializeForTest(ManifestEventPopulator populator);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnChannelFile(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    void OnChannelNotification(IEventBus *bus, ULONG channel, ULONG version) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;
    bool IsEnabled() override { return m_Enabled.load() != 0; }
    NTSTATUS GetRulesetData(RulesetData &data) override;

    NTSTATUS DownloadVCIBinary();
    NTSTATUS ProcessDownloadedRuleset(IEvent *event);
    ScanManager &Scans() { return m_ScanManager; }
    SystemTagState &Tags() { return m_TagState; }

private:
    struct WalkState {
        GlintwardVCIActor *Actor;
        IEventBus *Bus;
    };
    static NTSTATUS OnManifestRecord(void *context, ManifestRecord &record);
    NTSTATUS ProcessManifestRecord(IEventBus *bus, const ManifestRecord &record);
    void LoadCachedRuleset(const RulesetFileIdentity &expected);
    void CleanUpRulesetFiles(PCUNICODE_STRING newest);
    void RecomputeEnabled();
    void ClearSourceStore();
    NTSTATUS InitializeCommon();

    ScanServices m_Services;
    CHANNEL_REGISTRATION *m_RegistrationHandle = nullptr;
    IChannelNotificationRegistration *m_Registration = nullptr;

    RwLock m_ChannelLock;
    std::vector<UCHAR> m_ManifestContent;
    ULONG64 m_ManifestGeneration = 0;
    RulesetFileIdentity m_ExpectedIdentity;

    RwLock m_RulesetLock;
    RulesetFileIdentity m_RulesetIdentity;
    ULONG m_RulesetVersion = 0;
    ByteVector m_RulesetBytes = MakeByteVector();

    SystemTagState m_TagState;
    ScanManager m_ScanManager;
    std::atomic<UCHAR> m_Enabled{0};
    ManifestEventPopulator m_Populator;
};

// Reads a ruleset file: with verify, the identity's file in the install
// directory and its hash checked; without, the newest "GlintwardVCI-*.bin"
// there (its version replaces the given one), accepted only when it is a
// regular file of root's that group and others cannot write.
NTSTATUS LoadRulesetBytes(const RulesetFileIdentity &identity, ULONG version, bool verify, RulesetData &data);
NTSTATUS VerifyRulesetHash(const ByteVector &bytes, const RulesetFileIdentity &identity);

} // namespace VCI
