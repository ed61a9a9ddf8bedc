#pragma once
// EntropyEnhancer: adds to file events the byte entropy (0 to 1000) of the
// first 4096 bytes of the file the event names, opened as the event's
// process sees it.

#include "detect/enhancers/event_enhancer.h"
#include "detect/enhancers/event_file.h"

inline constexpr ULONG CLID_EntropyEnhancer = 0x8000442;
inline constexpr ULONG ENTROPY_SAMPLE_BYTES = 4096;

// Fields read and written.
inline constexpr USHORT ENTROPY_FIELD_FILE_NAME = 0xF;
inline constexpr USHORT ENTROPY_FIELD_PROCESS_ID = 0x2C;
inline constexpr USHORT ENTROPY_FIELD_FS_UID = 0x127;
inline constexpr USHORT ENTROPY_FIELD_FS_GID = 0x124;
inline constexpr USHORT ENTROPY_FIELD_MOUNT_NAMESPACE = 0x1027;
inline constexpr USHORT ENTROPY_FIELD_VALUE = 0x1102;

class EntropyEnhancer final : public EnhancerBase {
public:
    explicit EntropyEnhancer(ComponentContext *context) : EnhancerBase(context) {}

    // Starts the file handler; without it the enhancer stays inactive, but
    // creation succeeds.
    NTSTATUS Initialize();
    // The same with the loader and maps given (null: the namespace is found
    // through the event's process alone).
    NTSTATUS InitializeFileHandler(IBpfLoader *loader, IBpfMaps *maps);
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // It takes no configuration.
    NTSTATUS SetConfiguration(const void *, SIZE_T) override { return STATUS_SUCCESS; }

private:
    MountNamespaceFileHandler m_Files;
    bool m_Active = false;
};
