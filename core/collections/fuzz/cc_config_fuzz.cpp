// Context-collection factory configurations (formats, interfaces,
// fulfilments with paths and default values) built from the input, loaded
// into a format factory, then a collection of every registered format filled
// through its labels' win types, completed, read back and released. The
// records' contents come from the input; their arrays are sized to what the
// records say, so ASan reports any read the library makes beyond them. Every
// block the library allocates must be freed again once the factory is
// released.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_populate.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/testing/pool_counters.h"

namespace {

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}

    template <typename T>
    T Take()
    {
        T value{};
        const size_t n = m_Size - m_Offset < sizeof(T) ? m_Size - m_Offset : sizeof(T);
        memcpy(&value, m_Data + m_Offset, n);
        m_Offset += n;
        return value;
    }
    void Fill(void *target, size_t bytes)
    {
        if (bytes == 0) {
            return;
        }
        memset(target, 0, bytes);
        const size_t n = m_Size - m_Offset < bytes ? m_Size - m_Offset : bytes;
        memcpy(target, m_Data + m_Offset, n);
        m_Offset += n;
    }

private:
    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_Offset = 0;
};

// Packed size of one default item of a win type (unsupported types: the
// conversion refuses them before reading).
size_t DefaultItemSize(USHORT winType)
{
    switch (winType) {
    case 2: case 14: case 21: return 1;
    case 18: case 22: return 2;
    case 1: case 5: case 9: case 15: case 23: return 4;
    case 7: case 8: case 16: return 8;
    case 11: return sizeof(CcDefaultSizedBuffer);
    case 13: case 17: return sizeof(CcDefaultUnicodeString);
    default: return 0;
    }
}

// Text and bytes that pointer-valued items and appended values point into.
UCHAR g_Payload[256];
WCHAR g_Text[128];

// Everything one input builds; deques keep addresses stable.
struct Records {
    std::deque<std::vector<CcLabelConfig>> FormatLabels;
    std::deque<std::vector<CcInterfaceLabelConfig>> InterfaceLabels;
    std::deque<std::vector<USHORT>> Paths;
    std::deque<std::vector<UCHAR>> Defaults;
    std::deque<std::vector<CcLabelFulfillmentConfig>> LabelFulfillments;
    std::deque<std::vector<CcFormatFulfillmentConfig>> FormatFulfillments;
    std::vector<CcFormatConfig> Formats;
    std::vector<CcInterfaceConfig> Interfaces;
    std::vector<CcInterfaceFulfillmentConfig> Fulfillments;
};

void BuildDefaults(Input &in, USHORT winType, USHORT count, std::vector<UCHAR> *items)
{
    const size_t itemSize = DefaultItemSize(winType);
    items->assign(count * (itemSize == 0 ? 1 : itemSize), 0);
    in.Fill(items->data(), items->size());
    for (USHORT i = 0; itemSize != 0 && i < count; ++i) {
        UCHAR *item = items->data() + i * itemSize;
        if (winType == 11) {
            ULONG length = 0;
            memcpy(&length, item, sizeof(length));
            length %= sizeof(g_Payload) + 1;
            const UCHAR *pointer = g_Payload;
            memcpy(item, &length, sizeof(length));
            memcpy(item + sizeof(length), &pointer, sizeof(pointer));
        } else if (winType == 17) {
            USHORT length = 0;
            memcpy(&length, item, sizeof(length));
            length %= sizeof(g_Text) + 1;
            const WCHAR *pointer = g_Text;
            memcpy(item, &length, sizeof(length));
            memcpy(item + sizeof(length), &pointer, sizeof(pointer));
        } else if (winType == 13) {
            const USHORT none = 0;
            const void *entries = nullptr;
            memcpy(item, &none, sizeof(none));
            memcpy(item + sizeof(none), &entries, sizeof(entries));
        }
    }
}

void Build(Input &in, Records *r)
{
    const UCHAR formats = in.Take<UCHAR>() % 9;
    for (UCHAR f = 0; f < formats; ++f) {
        const ULONG64 id = in.Take<UCHAR>() % 4 == 0 ? in.Take<ULONG64>() : 0x100 + in.Take<UCHAR>() % 8;
        auto &labels = r->FormatLabels.emplace_back(in.Take<UCHAR>() % 17);
        in.Fill(labels.data(), labels.size() * sizeof(CcLabelConfig));
        r->Formats.push_back(CcFormatConfig{id, static_cast<USHORT>(labels.size()), labels.data()});
    }
    const UCHAR interfaces = in.Take<UCHAR>() % 9;
    for (UCHAR i = 0; i < interfaces; ++i) {
        const ULONG64 id = 0x800 + in.Take<UCHAR>() % 8;
        auto &labels = r->InterfaceLabels.emplace_back(in.Take<UCHAR>() % 9);
        in.Fill(labels.data(), labels.size() * sizeof(CcInterfaceLabelConfig));
        r->Interfaces.push_back(CcInterfaceConfig{id, static_cast<USHORT>(labels.size()), labels.data()});
    }
    const UCHAR fulfillments = in.Take<UCHAR>() % 9;
    for (UCHAR i = 0; i < fulfillments; ++i) {
        const ULONG64 interfaceId = 0x800 + in.Take<UCHAR>() % 8;
        // The records follow the interface definition the factory keeps: the
        // first one of that id.
        const CcInterfaceConfig *iface = nullptr;
        for (const CcInterfaceConfig &candidate : r->Interfaces) {
            if (candidate.InterfaceId == interfaceId) {
                iface = &candidate;
                break;
            }
        }
        auto &formatRecords = r->FormatFulfillments.emplace_back(in.Take<UCHAR>() % 4);
        for (CcFormatFulfillmentConfig &format : formatRecords) {
            format.FormatId = 0x100 + in.Take<UCHAR>() % 8;
            auto &labels = r->LabelFulfillments.emplace_back(iface != nullptr ? iface->LabelCount : 0);
            for (size_t l = 0; l < labels.size(); ++l) {
                auto &path = r->Paths.emplace_back(in.Take<UCHAR>() % 5);
                in.Fill(path.data(), path.size() * sizeof(USHORT));
                const USHORT count = in.Take<UCHAR>() % 5;
                auto &items = r->Defaults.emplace_back();
                BuildDefaults(in, iface->Labels[l].WinType, count, &items);
                labels[l] = CcLabelFulfillmentConfig{static_cast<USHORT>(path.size()),
                                                     path.empty() ? nullptr : path.data(), count,
                                                     count == 0 ? nullptr : items.data()};
            }
            format.Labels = labels.empty() ? nullptr : labels.data();
        }
        r->Fulfillments.push_back(CcInterfaceFulfillmentConfig{
            interfaceId, static_cast<ULONG>(formatRecords.size()), formatRecords.empty() ? nullptr : formatRecords.data()});
    }
}

// Fills a collection of the format label by label, completes and reads it.
void Exercise(Input &in, IContextCollectionFormat *format, IContextCollection *nested)
{
    IObject *object = nullptr;
    QV_FUZZ_CHECK(NT_SUCCESS(CreateCcPopulateCollection(nullptr, &object)));
    auto *populate = dynamic_cast<IPopulateCollection *>(object);
    QV_FUZZ_CHECK(NT_SUCCESS(populate->SetFormat(format)));
    for (USHORT label = 0; label < format->GetLabelCount(); ++label) {
        USHORT winType = 0;
        format->GetLabelWinType(label, &winType);
        const UCHAR appends = in.Take<UCHAR>() % 4;
        for (UCHAR a = 0; a < appends; ++a) {
            ULONG64 raw = in.Take<ULONG64>();
            UNICODE_STRING text{static_cast<USHORT>((raw % 64) * 2), static_cast<USHORT>((raw % 64) * 2), g_Text};
            SIZED_BUFFER bytes{static_cast<ULONG>(raw % sizeof(g_Payload)), g_Payload};
            IObject *tags = nullptr;
            const void *value = &raw;
            if (winType == 17) {
                value = &text;
            } else if (winType == 11 || winType == 20) {
                value = &bytes;
            } else if (winType == 13) {
                value = &tags; // a null tag collection is refused
            } else if (winType == 4) {
                value = &nested;
            }
            populate->AppendElementWinType(nullptr, winType, label, value);
        }
    }
    auto *collection = dynamic_cast<IContextCollection *>(populate);
    for (USHORT label = 0; label <= format->GetLabelCount(); ++label) {
        ULONG count = 0;
        if (NT_SUCCESS(collection->GetElementCount(label, &count))) {
            for (ULONG i = 0; i <= count; ++i) {
                CC_ELEMENT element{};
                const NTSTATUS status = collection->GetElement(label, i, &element);
                QV_FUZZ_CHECK(NT_SUCCESS(status) == (i < count));
            }
        }
    }
    if (in.Take<UCHAR>() % 2 == 0) {
        populate->RemoveElements(in.Take<USHORT>());
    }
    IContextCollection *done = nullptr;
    if (NT_SUCCESS(populate->CollectionCompleted(&done))) {
        QV_FUZZ_CHECK(done == collection);
        done->Release();
    }
    populate->Release();
}

// Installed once: every input must leave the library's counts at 0.
qv::testing::PoolCounters *g_Counters;

ComponentContext *FuzzContext()
{
    static UCHAR storage[sizeof(void *)];
    return reinterpret_cast<ComponentContext *>(storage);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    InitializeContextCollections();
    g_Counters = new qv::testing::PoolCounters();
    for (size_t i = 0; i < sizeof(g_Payload); ++i) {
        g_Payload[i] = static_cast<UCHAR>(i);
    }
    for (size_t i = 0; i < sizeof(g_Text) / sizeof(g_Text[0]); ++i) {
        g_Text[i] = static_cast<WCHAR>(u'a' + i % 26);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (64u << 10)) {
        return -1;
    }
    {
        Input in(data, size);
        Records records;
        Build(in, &records);
        const CcFactoryConfig config{0,
                                     static_cast<ULONG>(records.Formats.size()),
                                     records.Formats.empty() ? nullptr : records.Formats.data(),
                                     static_cast<ULONG>(records.Interfaces.size()),
                                     records.Interfaces.empty() ? nullptr : records.Interfaces.data(),
                                     static_cast<ULONG>(records.Fulfillments.size()),
                                     records.Fulfillments.empty() ? nullptr : records.Fulfillments.data()};
        IObject *object = nullptr;
        QV_FUZZ_CHECK(NT_SUCCESS(CreateContextCollectionFormatFactory(FuzzContext(), &object)));
        auto *factory = dynamic_cast<IContextCollectionFormatFactory *>(object);
        factory->Initialize(&config);

        // A completed collection to nest, when the first format takes one.
        IContextCollection *nested = nullptr;
        for (const CcFormatConfig &record : records.Formats) {
            IContextCollectionFormat *format = nullptr;
            if (!NT_SUCCESS(factory->GetFormat(record.FormatId, &format))) {
                continue;
            }
            Exercise(in, format, nested);
            for (const CcInterfaceConfig &ifaceRecord : records.Interfaces) {
                ICcInterface *iface = nullptr;
                if (NT_SUCCESS(factory->GetInterface(ifaceRecord.InterfaceId, &iface))) {
                    const CcLabelFulfillment *labels = nullptr;
                    if (NT_SUCCESS(iface->GetFulfillment(format->GetId(), &labels)) && labels != nullptr) {
                        for (USHORT l = 0; l < iface->GetLabelCount(); ++l) {
                            for (USHORT d = 0; d < labels[l].DefaultCount; ++d) {
                                QV_FUZZ_CHECK(labels[l].Defaults[d].Kind < CcElementKindCount);
                            }
                        }
                    }
                    iface->Release();
                }
            }
            format->Release();
        }
        factory->Release();
    }
    // Everything the library allocated is freed again.
    for (ULONG tag = QV_TAG_CC_FORMAT_LABELS; tag <= QV_TAG_CC_DEFAULT_VALUE; ++tag) {
        QV_FUZZ_CHECK(g_Counters->Objects(tag) == 0);
    }
    QV_FUZZ_CHECK(g_Counters->Objects(QV_TAG_OBJECT) == 0);
    return 0;
}
