#pragma once
// FileHashEnhancer: adds SHA-256, MD5, a hashing status and the file size to
// file events, from the event's own file metadata through a FileHashCache.
// Class 0x8000412 uses the process-wide cache and the narrow path of field
// 2448; class 0x800040E a private cache and the UTF-16 path of field 15.
// Two system tags switch hashing off on network file systems and on
// ClearCase MVFS. On a kernel where eBPF may not run it stays inert.

#include <atomic>

#include "core/configurable.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/object.h"
#include "detect/model/system_tag_actor.h"
#include "files/hashing/file_hash_cache.h"

inline constexpr ULONG CLID_FileHashEnhancer = 0x8000412;
inline constexpr ULONG CLID_PrivateFileHashEnhancer = 0x800040E;

inline constexpr ULONG64 TAG_SKIP_NETWORK_FILE_HASHING = 0x180000000352ull;
inline constexpr ULONG64 TAG_SKIP_MVFS_FILE_HASHING = 0x18000000021Dull;

// Hashing status values.
inline constexpr NTSTATUS STATUS_FILE_HASH_SKIPPED_NETWORK = static_cast<NTSTATUS>(0xE013003C);
inline constexpr NTSTATUS STATUS_FILE_HASH_SKIPPED_MVFS = static_cast<NTSTATUS>(0xE0130050);
inline constexpr NTSTATUS STATUS_FILE_HASH_NOT_FOUND = static_cast<NTSTATUS>(0xE01300B9);
inline constexpr NTSTATUS STATUS_FILE_HASH_FAILED = static_cast<NTSTATUS>(0xE01300BA);
// The factory's answer on a kernel refused by the eBPF check: the object
// exists and does nothing.
inline constexpr NTSTATUS FILE_HASH_ENHANCER_INERT = 255;

// Event fields read.
inline constexpr USHORT FIELD_FILE_HASH_RAW_PATH = 2448;
inline constexpr USHORT FIELD_FILE_HASH_PATH = 15;
inline constexpr USHORT FIELD_FILE_HASH_FS_MAGIC = 4674;
inline constexpr USHORT FIELD_FILE_HASH_MOUNT_COUNTER = 4098;
inline constexpr USHORT FIELD_FILE_HASH_DEVICE = 640;
inline constexpr USHORT FIELD_FILE_HASH_INODE = 2157;
inline constexpr USHORT FIELD_FILE_HASH_CTIME = 6688;
inline constexpr USHORT FIELD_FILE_HASH_MOUNT_NAMESPACE = 4135;
inline constexpr USHORT FIELD_FILE_HASH_PROCESS_ID = 44;
inline constexpr USHORT FIELD_FILE_HASH_USER_ID = 295;
inline constexpr USHORT FIELD_FILE_HASH_GROUP_ID = 292;

inline constexpr SIZE_T FILE_HASH_ENHANCER_CONFIG_SIZE = 18;

// Nine little-endian u16 words; 0 names no field.
struct FileHashEnhancerConfig {
    USHORT Words[9];
    USHORT Sha256Field() const { return Words[4]; }
    USHORT Sha1Field() const { return Words[5]; }
    USHORT Md5Field() const { return Words[6]; }
    USHORT StatusField() const { return Words[7]; }
    USHORT SizeField() const { return Words[8]; }
};

// Whether hashing of a file-system magic is switched off by the flags.
NTSTATUS FileHashSkipStatus(ULONG64 fsMagic, bool skipNetwork, bool skipMvfs);

class FileHashEnhancer : public ObjectBase,
                         public IEventReceiver,
                         public IConfigurable,
                         public IInterfaceReceiver,
                         public ISystemTagReceiver {
public:
    FileHashEnhancer(ComponentContext *context, ULONG classId);
    ~FileHashEnhancer() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Tag registration and initial flags, then the kernel check and the cache:
    // FILE_HASH_ENHANCER_INERT without eBPF.
    NTSTATUS Initialize();

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG /*cookie*/) override
    {
        EnhanceEvent(dispatchInfo, event);
    }
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event);
    void OnSystemTagsChanged(ITagCollection *tags) override;
    // A record shorter than 18 bytes is refused with 0xE0000002 and changes
    // nothing.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // Only the situational model (0x800003ED, 2001).
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;

    bool SkipsNetwork() const { return m_SkipNetwork.load() != 0; }
    bool SkipsMvfs() const { return m_SkipMvfs.load() != 0; }
    IFileHashCache *Cache() const { return m_Cache; }

protected:
    virtual bool IsKernelSupported();
    // The cache of the class into m_Cache.
    virtual NTSTATUS CreateFileHashCache();
    // *path a counted narrow string; *owned a buffer to free after the event
    // (tag QV_TAG_STRING), or null.
    NTSTATUS GetRawTargetFileName(IEvent *event, FILE_PATH_STRING *path, char **owned);

    IFileHashCache *m_Cache = nullptr;
    ULONG m_ClassId;

private:
    void *m_SituationalModel = nullptr;
    SystemTagNotification m_TagRegistration;
    std::atomic<UCHAR> m_SkipNetwork{0};
    std::atomic<UCHAR> m_SkipMvfs{0};
    FileHashEnhancerConfig m_Config{};
};
