// The host-fact readers over a fixture root whose files come from the input.
// The input is cut at each "\n--\n" into, in order: the boot id, the kernel
// command line, the present-CPU list, the local port range, the kernel build
// configuration (gzip-compressed ones go to /proc/config.gz, plain ones to
// /boot/config-<release>), the bytes of /dev/urandom, the "AFLAGS" value of
// a fake settings store, and one more configuration line to look for. Files
// of missing pieces are absent.

#include <unistd.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kRelease = "6.1.0-fuzz";

enum Piece { BootId, CommandLine, CpuPresent, PortRange, KernelConfig, Urandom, AgentFlags, ConfigLine, PieceCount };

// Where each piece is laid out below the root (the configuration has two).
constexpr const char *kFiles[] = {
    "proc/sys/kernel/random/boot_id",
    "proc/cmdline",
    "sys/devices/system/cpu/present",
    "proc/sys/net/ipv4/ip_local_port_range",
    nullptr,
    "dev/urandom",
};

fs::path g_Root;

class FakeStore final : public ISettingsReader {
public:
    std::string_view m_Value;
    bool m_Present = false;

    NTSTATUS SimpleStoreRead(PCUNICODE_STRING, void *buffer, ULONG *length) override
    {
        if (!m_Present) {
            return STATUS_NOT_FOUND;
        }
        const ULONG size = static_cast<ULONG>(m_Value.size());
        memcpy(buffer, m_Value.data(), std::min(size, *length));
        const NTSTATUS status = size > *length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        *length = size;
        return status;
    }
};

void Place(const char *relative, const std::string_view *piece)
{
    const fs::path path = g_Root / relative;
    if (piece != nullptr) {
        qv::fuzzing::WriteWholeFile(path, piece->data(), piece->size());
    } else {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

std::string FilePath(const char *relative) { return (g_Root / relative).string(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    g_Root = qv::fuzzing::ScratchDirectory() / "root";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string_view> pieces;
    qv::fuzzing::ForEachPiece(std::string_view(reinterpret_cast<const char *>(data), size), "\n--\n",
                              [&](std::string_view piece) { pieces.push_back(piece); });
    auto piece = [&](Piece p) -> const std::string_view * {
        return static_cast<size_t>(p) < pieces.size() ? &pieces[p] : nullptr;
    };
    for (int p = BootId; p <= Urandom; ++p) {
        if (kFiles[p] != nullptr) {
            Place(kFiles[p], piece(static_cast<Piece>(p)));
        }
    }
    const std::string_view *config = piece(KernelConfig);
    const bool gzip = config != nullptr && config->size() >= 2 && (*config)[0] == '\x1f' && (*config)[1] == '\x8b';
    Place("proc/config.gz", gzip ? config : nullptr);
    Place((std::string("boot/config-") + kRelease).c_str(), gzip ? nullptr : config);

    // A new root drops what the readers cached of the last one.
    QvSetHostFactsRoot(g_Root.c_str());

    // Boot id: the file's UUID when it holds one.
    GUID fromFile = {};
    const bool bootIdFile = NT_SUCCESS(ReadUuidFromFile(FilePath(kFiles[BootId]).c_str(), &fromFile));
    QV_FUZZ_CHECK(NT_SUCCESS(GetBootId()));
    GUID bootId = {};
    QvGetBootId(&bootId);
    if (bootIdFile) {
        QV_FUZZ_CHECK(memcmp(&bootId, &fromFile, sizeof(GUID)) == 0);
    }
    GUID uuid = {};
    if (NT_SUCCESS(QvCreateUuid(&uuid))) {
        QV_FUZZ_CHECK((uuid.Data3 >> 12) == 4 && (uuid.Data4[0] & 0xC0) == 0x80);
    }

    // Kernel command line: a terminated prefix of the file.
    for (ULONG bufferSize : {1u, 8u, QV_KERNEL_COMMAND_LINE_SIZE}) {
        std::vector<char> buffer(bufferSize, 'x');
        if (NT_SUCCESS(ReadKernelCommandLine(buffer.data(), bufferSize))) {
            const size_t length = strnlen(buffer.data(), bufferSize);
            QV_FUZZ_CHECK(length < bufferSize);
            const std::string_view *file = piece(CommandLine);
            QV_FUZZ_CHECK(file != nullptr && length <= file->size());
            QV_FUZZ_CHECK(memcmp(buffer.data(), file->data(), length) == 0);
        }
    }
    const char *commandLine = nullptr;
    if (NT_SUCCESS(GetKernelCommandLine(&commandLine))) {
        const char *again = nullptr;
        QV_FUZZ_CHECK(NT_SUCCESS(GetKernelCommandLine(&again)) && strcmp(again, commandLine) == 0);
    }

    // CPU lists: the file's count is the count of its text.
    const int fromFileCount = ReadCpuListFile(FilePath(kFiles[CpuPresent]).c_str());
    if (const std::string_view *list = piece(CpuPresent)) {
        const std::string text(list->substr(0, 10239));
        QV_FUZZ_CHECK(fromFileCount == ParseCpuList(text.c_str()));
    }
    const ULONG present = ReadCpuPresentCount();
    if (fromFileCount > 0) {
        QV_FUZZ_CHECK(present == static_cast<ULONG>(fromFileCount));
    }

    // Ephemeral ports.
    char *range = nullptr;
    if (NT_SUCCESS(ReadLocalPortRange(&range))) {
        QV_FUZZ_CHECK(strlen(range) <= 12);
        USHORT port = 0;
        if (NT_SUCCESS(ParseMinimumLocalPort(range, &port))) {
            QV_FUZZ_CHECK(port != 0);
        }
        ExFreePoolWithTag(range, QV_TAG_LOCAL_PORT_RANGE);
    }
    USHORT minimum = 0;
    if (NT_SUCCESS(GetMinimumLocalPort(&minimum))) {
        QV_FUZZ_CHECK(minimum != 0);
    }

    // Kernel build configuration.
    struct utsname uname = {};
    strcpy(uname.release, kRelease);
    const std::string extra(piece(ConfigLine) != nullptr ? *piece(ConfigLine) : std::string_view("CONFIG_X=y"));
    const char *lines[] = {"CONFIG_BPF=y", "CONFIG_DEBUG_INFO_BTF=y", extra.c_str()};
    const int has = KernelConfigHasAny(lines, 3, &uname);
    QV_FUZZ_CHECK(has == 0 || has == 1);
    if (config == nullptr) {
        QV_FUZZ_CHECK(has == 0);
    }

    // Agent flags from a store holding the piece.
    FakeStore store;
    store.m_Present = piece(AgentFlags) != nullptr;
    if (store.m_Present) {
        store.m_Value = *piece(AgentFlags);
    }
    ULONG flags = 0xFFFFFFFF;
    (void)ReadAgentFlagsFrom(&store, &flags);
    ULONG expected = 0;
    if (store.m_Present && store.m_Value.size() == 4) {
        memcpy(&expected, store.m_Value.data(), 4);
        expected &= 0xFFFF;
    }
    QV_FUZZ_CHECK(flags == expected && QvGetAgentFlags() == expected);

    // The small text helpers over the last piece.
    char *end = nullptr;
    ULONG value = 0;
    (void)ParseUint32(extra.c_str(), &end, nullptr, &value);
    (void)ParseUint32(extra.c_str(), &end, extra.c_str() + strlen(extra.c_str()), &value);
    char bounded[8];
    const NTSTATUS copied = CopyStringBounded(bounded, extra.c_str(), sizeof(bounded));
    QV_FUZZ_CHECK(strlen(bounded) < sizeof(bounded));
    QV_FUZZ_CHECK(NT_SUCCESS(copied) == (strlen(extra.c_str()) < sizeof(bounded)));
    const char *name = GetPathFileNameAnsi(extra.c_str());
    QV_FUZZ_CHECK(name != nullptr && strchr(name, '/') == nullptr);

    ULONG64 time = 0;
    memcpy(&time, data, std::min<size_t>(size, sizeof(time)));
    UTC_TIME_FIELDS fields = {};
    TimeToUtcFields(time, &fields);
    QV_FUZZ_CHECK(fields.Milliseconds == 0);
    if (fields.Month != 0) {
        QV_FUZZ_CHECK(fields.Month >= 1 && fields.Month <= 12 && fields.Day >= 1 && fields.Day <= 31);
        QV_FUZZ_CHECK(fields.Hour < 24 && fields.Minute < 60 && fields.Second <= 60);
    }

    QvSetHostFactsRoot(nullptr);
    return 0;
}
