// The sensor's event codec on the far side of the stand-in's codec tests
// (test_codec.py): writes the manifest JSON and a golden event of a
// configuration, and reads a message the stand-in wrote and writes it back.
//   standin_codec_peer manifest <source.qvconf> <out.json>
//   standin_codec_peer golden <source.qvconf> <out.bin>
//   standin_codec_peer reencode <source.qvconf> <event id> <in.bin>   hex on stdout

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/collections/collections_classes.h"
#include "core/component_manager.h"
#include "core/confc/config_compiler.h"
#include "core/core_classes.h"
#include "core/tests/event_codec_harness.h"
#include "runtime/testing/wide.h"

// The classes the configuration's module enables, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kCodecPeerClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
    {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
    {CLID_CcPopulateInterface, CreatePlain<CcPopulateInterface>},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kCodecPeerClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

using Bytes = std::vector<UCHAR>;

constexpr ULONG kGolden = 0x31000010;

bool ReadFile(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const char *path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

int Fail(const char *what, NTSTATUS status = 0)
{
    fprintf(stderr, "standin_codec_peer: %s (status 0x%08X)\n", what, static_cast<unsigned>(status));
    return 1;
}

bool Serialize(IEventBus *bus, IEvent *event, Bytes *bytes, NTSTATUS *status)
{
    ULONG size = 0;
    *status = SerializeEvent(bus, event, nullptr, 0, EVENT_FORMAT_CLOUD, &size);
    if (*status != STATUS_BUFFER_TOO_SMALL && *status != STATUS_SUCCESS) {
        return false;
    }
    bytes->assign(size, 0);
    ULONG length = 0;
    *status = SerializeEvent(bus, event, bytes->data(), size, EVENT_FORMAT_CLOUD, &length);
    bytes->resize(length);
    return NT_SUCCESS(*status);
}

// The values test_codec.py expects: every kind, signed and extreme values,
// text beyond ASCII; the optional fields stay absent.
IEvent *Golden(codec_test::CodecHarness &harness)
{
    IPopulateEvent *populate = harness.NewEvent(kGolden);
    if (populate == nullptr) {
        return nullptr;
    }
    const LONG count = -2;
    qv::testing::Wide name(std::u16string(u"na\u00EFve \U0001F600"));
    ITagCollection *tags = codec_test::MakeTags({5, 0x0000181000000981ull});
    const ULONG64 big = ~0ull;
    const ULONG64 wide = 0x0123456789ABCDEFull;
    const ULONG word = 0xDEADBEEF;
    const UCHAR small = 0x80;
    const USHORT shortValue = 0x8001;
    UCHAR blobBytes[] = {0x00, 0x01, 0xFF, 0x80};
    SIZED_BUFFER blob{sizeof(blobBytes), blobBytes};
    std::u16string text = u"large \u00E9t\u00E9";
    SIZED_BUFFER large{static_cast<ULONG>(text.size() * 2), reinterpret_cast<PUCHAR>(text.data())};
    const NTSTATUS status = populate->FastPopulateField(
        2, &count, ULONG{3}, &name.String, ULONG{4}, &tags, ULONG{5}, &big, ULONG{6}, &wide, ULONG{7}, &word,
        ULONG{8}, &small, ULONG{9}, &shortValue, ULONG{10}, &blob, ULONG{11}, &large, ULONG{0});
    if (tags != nullptr) {
        tags->Release();
    }
    if (!NT_SUCCESS(status)) {
        populate->Release();
        return nullptr;
    }
    return codec_test::CodecHarness::Complete(populate, COMPLETE_EVENT_REPORT);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: standin_codec_peer manifest|golden|reencode <source> ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::string source;
    if (!ReadFile(argv[2], &source)) {
        return Fail("cannot read the source");
    }
    if (mode == "manifest") {
        std::string json;
        std::string error;
        const NTSTATUS status = QvConfigurationManifestJson(source, &json, &error);
        if (!NT_SUCCESS(status)) {
            return Fail(error.c_str(), status);
        }
        return WriteFile(argv[3], json.data(), json.size()) ? 0 : Fail("cannot write the manifest");
    }
    codec_test::CodecHarness harness(source);
    if (!harness.Ok()) {
        return Fail(harness.Error().c_str());
    }
    NTSTATUS status = STATUS_SUCCESS;
    Bytes bytes;
    if (mode == "golden") {
        IEvent *event = Golden(harness);
        if (event == nullptr) {
            return Fail("cannot build the golden event");
        }
        const bool written = Serialize(harness.Bus(), event, &bytes, &status);
        event->Release();
        if (!written) {
            return Fail("SerializeEvent failed", status);
        }
        return WriteFile(argv[3], bytes.data(), bytes.size()) ? 0 : Fail("cannot write the event");
    }
    if (mode == "reencode" && argc == 5) {
        const ULONG eventId = static_cast<ULONG>(strtoul(argv[3], nullptr, 0));
        std::string message;
        if (!ReadFile(argv[4], &message)) {
            return Fail("cannot read the message");
        }
        IEvent *event = nullptr;
        status = DeserializeEvent(harness.Bus(), eventId, reinterpret_cast<const UCHAR *>(message.data()),
                                  message.size(), &event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            return Fail("DeserializeEvent refused the message", status);
        }
        const bool written = Serialize(harness.Bus(), event, &bytes, &status);
        event->Release();
        if (!written) {
            return Fail("SerializeEvent failed", status);
        }
        for (const UCHAR byte : bytes) {
            printf("%02x", byte);
        }
        printf("\n");
        return 0;
    }
    fprintf(stderr, "standin_codec_peer: unknown mode %s\n", mode.c_str());
    return 2;
}
