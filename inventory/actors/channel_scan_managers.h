#pragma once
// The owners of inventory sources 1 and 2, whose rulesets arrive whole in a
// content channel file (channels 905 and 1311): the file's policy header is
// checked on a private copy, its ruleset image kept for the scans, its
// context data handed to the source's store and its interval given to the
// source's scan manager. The source runs while its enabling tags allow it
// and an image is held.

#include <atomic>

#include "core/content_channels.h"
#include "core/object.h"
#include "inventory/actors/scan_manager.h"
#include "inventory/actors/system_tag_state.h"
#include "runtime/sync/locks.h"

namespace VCI {

inline constexpr ULONG CLID_VciChannelScanManager905 = 0x40004DA;
inline constexpr ULONG CLID_VciChannelScanManager1311 = 0x4000516;
inline constexpr ULONG VCI_POLICY_HEADER_SIZE = 48;
inline constexpr ULONG VCI_POLICY_MAGIC = 0xAAAAAAAA;
inline constexpr USHORT VCI_POLICY_FORMAT_EXPECTED = 1;
inline constexpr USHORT VCI_POLICY_FORMAT_BOUND = 100;
inline constexpr ULONG VCI_POLICY_MINIMUM_INTERVAL_MINUTES = 2;

// A policy file's sections as offsets into the checked copy; a null section has
// offset 0.
struct VciPolicyFile {
    USHORT FormatVersion = 0;
    USHORT IntervalMinutes = 0;
    ULONG ContextOffset = 0;
    ULONG ContextSize = 0;
    ULONG VciOffset = 0;
    ULONG VciSize = 0;
};

// The header checks; false refuses the file (logged).
bool CheckVciPolicyHeader(const UCHAR *file, ULONG64 size, VciPolicyFile &policy);
// Header, fix-up chain and the ruleset section of a private copy; the copy's
// fix-up entries are resolved in place. The context section is checked separately
// (CheckVciPolicyContext), because a file whose context is bad still
// replaces the image.
NTSTATUS ParseVciPolicyFile(UCHAR *copy, ULONG64 size, VciPolicyFile &policy);
NTSTATUS CheckVciPolicyContext(ULONG64 size, const VciPolicyFile &policy);
// The rescan interval a header asks for.
constexpr ULONG VciPolicyIntervalMs(USHORT minutes)
{
    return (minutes < VCI_POLICY_MINIMUM_INTERVAL_MINUTES ? VCI_POLICY_MINIMUM_INTERVAL_MINUTES : minutes) * 60000u;
}

struct ChannelScanConfig {
    ULONG ClassId;
    ULONG Source;
    ULONG Channel;
    const ULONG64 *Tags;
    ULONG TagCount;
    bool (*Rule)(TagTable &tags);
};

extern const ChannelScanConfig kChannelScan905;
extern const ChannelScanConfig kChannelScan1311;

class VciChannelScanManagerBase : public SharedObjectBase,
                                  public IEventReceiver,
                                  public IChannelNotificationSink,
                                  public ISystemTagReceiver,
                                  public IScanOwner {
public:
    VciChannelScanManagerBase(ComponentContext *context, const ChannelScanConfig &config, const ScanServices &services);
    ~VciChannelScanManagerBase() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    // Tests: no channel or tag registration; the enabling tags come from
    // OnSystemTagsChanged.
    NTSTATUS InitializeForTest();

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size) override;
    void OnChannelNotification(IEventBus *bus, ULONG channel, ULONG version) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;
    bool IsEnabled() override;
    NTSTATUS GetRulesetData(RulesetData &data) override;

    ScanManager &Scans() { return m_ScanManager; }

private:
    void OnEnabledChanged(bool enabled);

    const ChannelScanConfig &m_Config;
    ScanServices m_Services;
    SystemTagState m_TagState;
    EnableTagWatcher m_EnableWatcher;
    CHANNEL_REGISTRATION *m_RegistrationHandle = nullptr;
    IChannelNotificationRegistration *m_Registration = nullptr;
    ScanManager m_ScanManager;
    RwLock m_VciDataLock;
    ByteVector m_VciData = MakeByteVector();
};

template <const ChannelScanConfig &Config>
class VciChannelScanManager final : public VciChannelScanManagerBase {
public:
    explicit VciChannelScanManager(ComponentContext *context)
        : VciChannelScanManagerBase(context, Config, ScanServices{context})
    {
    }
    VciChannelScanManager(ComponentContext *context, const ScanServices &services)
        : VciChannelScanManagerBase(context, Config, services)
    {
    }
};

using VciChannelScanManager905 = VciChannelScanManager<kChannelScan905>;
using VciChannelScanManager1311 = VciChannelScanManager<kChannelScan1311>;

} // namespace VCI
