// File hash enhancer configurations of any bytes: each is set on one
// enhancer (over a cache that answers fixed digests), which then enhances a
// real event whose fields are of every width, so that the field ids the
// configuration names meet declared, undeclared and mistyped fields alike.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "files/hashing/file_hash_enhancer.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fuzz_support.h"

namespace {

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 class 0x8000412 }
    field 5    Narrow16                      type 11     wire 0
    field 6    Narrow32                      type 3      wire 0
    field 7    Narrow64                      type 1      wire 0
    field 8    Text                          type 0x2006 wire 2
    field 9    Bytes                         type 0x400F wire 2
    field 15   ConfigurationName             type 0x2006 wire 2
    field 44   RawProcessId                  type 1      wire 0
    field 292  RealGroupId                   type 3      wire 0
    field 295  RealUserId                    type 3      wire 0
    field 640  ImageDeviceId                 type 3      wire 0
    field 2157 ImageInode                    type 1      wire 0
    field 2448 RawImageFileName              type 0x400F wire 2
    field 4098 ImageMountCounter             type 3      wire 0
    field 4135 ImageMountNamespace           type 1      wire 0
    field 4674 ImageFsMagic                  type 1      wire 0
    field 6688 ImageChangeTimeNs             type 1      wire 0
    event 0x3A000001 ProcessExecuted {
        Narrow16 optional Narrow32 optional Narrow64 optional Text optional Bytes optional ConfigurationName
        RawProcessId RealGroupId RealUserId ImageDeviceId ImageInode RawImageFileName ImageMountCounter
        ImageMountNamespace ImageFsMagic ImageChangeTimeNs
    }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver hash 0x8000412
    route ProcessExecuted { node never { no { now hash } } }
)";

class FixedCache final : public IFileHashCache {
public:
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetHashes(const FILE_PATH_STRING *, const FileMetaData *, PSIZED_BUFFER *sha256, PSIZED_BUFFER *md5,
                       ULONG64 *fileSize) override
    {
        *sha256 = Blob(32, 0x5A);
        *md5 = Blob(16, 0xA5);
        *fileSize = 4096;
        return STATUS_SUCCESS;
    }
    ULONG64 GetEntryCount() override { return 0; }
    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
    NTSTATUS AddHashAlgorithm(ULONG) override { return STATUS_SUCCESS; }

private:
    static PSIZED_BUFFER Blob(ULONG size, UCHAR fill)
    {
        auto *blob = static_cast<PSIZED_BUFFER>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(SIZED_BUFFER) + size, QV_TAG_INLINE_SIZED));
        if (blob != nullptr) {
            blob->Size = size;
            blob->Data = reinterpret_cast<PUCHAR>(blob + 1);
            memset(blob->Data, fill, size);
        }
        return blob;
    }
};

class FuzzEnhancer final : public FileHashEnhancer {
public:
    explicit FuzzEnhancer(IFileHashCache *cache) : FileHashEnhancer(nullptr, CLID_FileHashEnhancer), m_Fixed(cache) {}

protected:
    bool IsKernelSupported() override { return true; }
    NTSTATUS CreateFileHashCache() override
    {
        m_Cache = m_Fixed;
        m_Cache->AddRef();
        return STATUS_SUCCESS;
    }

private:
    IFileHashCache *m_Fixed;
};

struct World {
    World()
    {
        if (!Config.Ok() || !NT_SUCCESS(Program.Status())) {
            return;
        }
        Bus.SetContext(Program.Context());
        Enhancer = new (QvNonPaged, QV_TAG_OBJECT) FuzzEnhancer(&Cache);
        (void)Enhancer->Initialize();
        Ready = Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&Populate)) ==
                STATUS_SUCCESS;
    }
    qv::testing::CompiledConfiguration Config{kSource};
    qv::testing::ProgramContext Program{{CLID_PopulateEvent}};
    qv::testing::RecordingBus Bus{Config.Ok() ? &Config.Sub()->Manifest : nullptr};
    FixedCache Cache;
    FuzzEnhancer *Enhancer = nullptr;
    IPopulateEvent *Populate = nullptr;
    bool Ready = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *world = new World;
    if (!world->Ready || !NT_SUCCESS(world->Enhancer->SetConfiguration(data, size))) {
        return 0;
    }
    static const char kPath[] = "/usr/bin/true";
    static const char16_t kWide[] = u"/usr/bin/true";
    UNICODE_STRING wide{26, 26, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(kWide))};
    SIZED_BUFFER raw{sizeof(kPath), reinterpret_cast<PUCHAR>(const_cast<char *>(kPath))};
    const ULONG64 magic = 0xEF53, inode = 42, ns = 0xF0000000, ctime = 1, pid = 1;
    const ULONG device = 0x801, counter = 0, uid = 0, gid = 0;
    IEvent *event = nullptr;
    if (!NT_SUCCESS(world->Populate->FastPopulate(0x3A000001, &world->Bus, &event, ULONG{15}, &wide, ULONG{44}, &pid,
                                                  ULONG{292}, &gid, ULONG{295}, &uid, ULONG{640}, &device, ULONG{2157},
                                                  &inode, ULONG{2448}, &raw, ULONG{4098}, &counter, ULONG{4135}, &ns,
                                                  ULONG{4674}, &magic, ULONG{6688}, &ctime, ULONG{0})) ||
        event == nullptr) {
        return 0;
    }
    EVENT_DISPATCH_INFO info{};
    info.Bus = &world->Bus;
    world->Enhancer->EnhanceEvent(&info, event);
    event->Release();
    return 0;
}
