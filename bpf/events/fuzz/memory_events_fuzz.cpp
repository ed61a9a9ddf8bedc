// libFuzzer program of the memory, signal, chroot, capability and
// environment decoders on a test bus configured with ConfigZero's own block
// of their events, and of the maps-line and path readers they use. The
// input's first byte picks the target; the rest is the payload, copied to an
// exact-size buffer so a read past it is caught. No-path rundowns name this
// process, whose maps file is real.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/fuzz/fuzz_sensor.h"
#include "bpf/events/testing/memory_test_support.h"

namespace {

using namespace qv::testing;

struct Setup {
    SeenMaps Maps;
    qv::fuzzing::FuzzSensor *Fuzz = nullptr;
};

Setup *Get()
{
    static Setup *setup = [] {
        auto *made = new Setup;
        std::vector<std::string> names;
        made->Fuzz = qv::fuzzing::StartFuzzSensor(MemoryBusSource(&names),
                                                  std::span<const CLASS_TABLE_ENTRY>(ExecClassTable()), &made->Maps);
        made->Maps.Pids.SetUpid(getpid(), 0x1234);
        return made;
    }();
    return setup;
}

const BpfKindHandler kHandlers[] = {
    HandleMemLocked,     HandleMemAdvise,        HandleMemMap,           HandleMemPrctl,    HandleMemProtect,
    HandleMemPtrace,     HandleMemRlimit,        HandleSharedLib,        HandleSharedLibNoPath, HandleMemUserRw,
    HandleEnvEmpty,      HandleInodeMmap,        HandleInodeMunmap,      HandleRundownTgid, HandleEnoexecMessage,
    HandleChrootMessage, HandleCapChangeMessage, HandleSignalMessage,    HandleEnvCriticalMessage,
};
constexpr size_t kHandlerCount = sizeof(kHandlers) / sizeof(kHandlers[0]);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Setup *setup = Get();
    qv::fuzzing::ForgetEarlierInputs();
    std::vector<uint8_t> payload(data + 1, data + size);
    const ULONG64 length = payload.size();
    const size_t pick = data[0] % (kHandlerCount + 2);
    if (pick == kHandlerCount) {
        MapsLine line;
        int conversions = 0;
        if (ParseMapsLine(reinterpret_cast<const char *>(payload.data()), static_cast<ULONG>(length), &line,
                          &conversions) &&
            line.Path + line.PathLength > reinterpret_cast<const char *>(payload.data()) + length) {
            __builtin_trap();
        }
        return 0;
    }
    if (pick == kHandlerCount + 1) {
        char out[256];
        ULONG n = 0;
        if (NT_SUCCESS(NormalizeAbsolutePath(reinterpret_cast<const char *>(payload.data()), static_cast<ULONG>(length),
                                             out, sizeof(out), &n)) &&
            (n >= sizeof(out) || out[0] != '/' || out[n] != '\0')) {
            __builtin_trap();
        }
        return 0;
    }
    // The dispatcher guarantees each kind's minimum; so does this.
    static const ULONG kinds[] = {
        SARNEL_MSG_MEM_LOCKED,    SARNEL_MSG_MEM_MADVISE,  SARNEL_MSG_MEM_MAP,     SARNEL_MSG_MEM_PRCTL,
        SARNEL_MSG_MEM_PROTECT,   SARNEL_MSG_MEM_PTRACE,   SARNEL_MSG_MEM_RLIMIT,  SARNEL_MSG_MEM_SHARED_LIB,
        SARNEL_MSG_MEM_SHARED_LIB_NOPATH, SARNEL_MSG_MEM_USER_RW, SARNEL_MSG_ENV_EMPTY, SARNEL_MSG_INODE_MMAP,
        SARNEL_MSG_INODE_MUNMAP,  SARNEL_MSG_RUNDOWN_TGID, SARNEL_MSG_ENOEXEC,     SARNEL_MSG_CHROOT,
        SARNEL_MSG_CAP_CHANGE,    SARNEL_MSG_SIGNAL,       SARNEL_MSG_ENV_CRITICAL,
    };
    const ULONG kind = kinds[pick];
    if (length + 8 < GetBpfMessageKindInfo(kind)->MinimumSize) {
        return 0;
    }
    if (kind == SARNEL_MSG_MEM_SHARED_LIB_NOPATH && length >= 28) {
        // Always this process: the rundown then reads a real maps file.
        const LONG self = getpid();
        const ULONG64 upid = 0x1234;
        memcpy(payload.data(), &upid, sizeof(upid));
        memcpy(payload.data() + 24, &self, sizeof(self));
    }
    (void)kHandlers[pick](setup->Fuzz->Sensor, 0, payload.data(), length, kind);
    return 0;
}
