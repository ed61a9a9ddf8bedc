// The bytes choose a kind and a record count, then columns (ordinal, type,
// cells of any alternative), the flag and the status; the builder runs and
// every output of the finished collection is taken. A copy must equal the
// original and hash the same; a hash must not depend on the run; the
// context collections are one per record within the size limit, or none.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "core/collections/cc_format_factory.h"
#include "core/testing/recording_bus.h"
#include "inventory/entities/entity_framework.h"
#include "inventory/entities/entity_kinds.h"
#include "inventory/interpreter/vci_exception.h"

namespace {

class Input {
public:
    Input(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}
    bool Empty() const { return m_At >= m_Size; }
    uint8_t Byte() { return m_At < m_Size ? m_Data[m_At++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint64_t Wide()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= static_cast<uint64_t>(Byte()) << (8 * i);
        }
        return value;
    }
    VCI::VciWString Text()
    {
        VCI::VciWString text;
        const uint8_t length = Byte();
        for (uint8_t i = 0; i < length && !Empty(); ++i) {
            text.push_back(Word());
        }
        return text;
    }

private:
    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_At = 0;
};

// A cell of the column's type, or an error or not-set cell.
void AppendCell(Input &in, VCI::Variable &column)
{
    const uint8_t choice = in.Byte();
    if (choice % 8 == 0) {
        column.AppendError(in.Byte());
        return;
    }
    if (choice % 8 == 1) {
        column.AppendNotSet();
        return;
    }
    switch (column.GetType()) {
    case VCI::VARIABLE_TYPE_BOOLEAN:
        column.AppendBoolean(in.Byte());
        break;
    case VCI::VARIABLE_TYPE_INTEGER:
        column.AppendInteger(VCI::IntegerValue{static_cast<UCHAR>(in.Byte() & 1), in.Wide()});
        break;
    case VCI::VARIABLE_TYPE_STRING:
        column.AppendString(in.Text());
        break;
    case VCI::VARIABLE_TYPE_BINARY: {
        VCI::ByteVector bytes = VCI::MakeByteVector();
        const uint8_t length = in.Byte();
        for (uint8_t i = 0; i < length; ++i) {
            bytes.push_back(in.Byte());
        }
        column.AppendBinary(std::move(bytes));
        break;
    }
    case VCI::VARIABLE_TYPE_STRING_LIST: {
        VCI::StringList list{VCI::PoolTagAllocator<VCI::VciWString>(VCI::QV_TAG_VCI_VECTOR)};
        const uint8_t count = in.Byte() % 4;
        for (uint8_t i = 0; i < count; ++i) {
            list.push_back(in.Text());
        }
        column.AppendStringList(std::move(list));
        break;
    }
    default:
        column.AppendNotSet();
        break;
    }
}

class NullWriter final : public VCI::IEntityWriter {
public:
    NTSTATUS BeginEntity(void *, const VCI::IEntityCollection &, const char *) override { return Next(); }
    NTSTATUS EndEntity(void *, const VCI::IEntityCollection &) override { return Next(); }
    NTSTATUS BeginRecord() override { return Next(); }
    NTSTATUS EndRecord() override { return Next(); }
    NTSTATUS WriteFieldError(const char *) override { return Next(); }
    NTSTATUS WriteBoolean(const char *, USHORT, UCHAR) override { return Next(); }
    NTSTATUS WriteInt64(const char *, USHORT, LONG64) override { return Next(); }
    NTSTATUS WriteUInt64(const char *, USHORT, ULONG64) override { return Next(); }
    NTSTATUS WriteUInt8(const char *, USHORT, UCHAR) override { return Next(); }
    NTSTATUS WriteUInt32(const char *, USHORT, ULONG) override { return Next(); }
    NTSTATUS WriteString(const char *, USHORT, const VCI::VciWString &) override { return Next(); }
    NTSTATUS WriteBytes(const char *, USHORT, const VCI::ByteVector &) override { return Next(); }
    NTSTATUS BeginList(const char *, USHORT) override { return Next(); }
    NTSTATUS EndList(const char *, USHORT) override { return Next(); }
    uint32_t FailAt = 0; // the call that fails, 0 for none
private:
    NTSTATUS Next() { return ++m_Calls == FailAt ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS; }
    uint32_t m_Calls = 0;
};

// The component model the context collections are made in, for the process.
struct Setup {
    Setup()
        : Program(
              (InitializeContextCollections(), std::vector<ULONG>{CLID_ContextCollectionFormatFactory,
                                                                  CLID_CcPopulateCollection, VCI::CLID_VciEntityKinds}))
    {
        void *object = nullptr;
        if (!NT_SUCCESS(Program.Status()) ||
            !NT_SUCCESS(Program.Create(VCI::CLID_VciEntityKinds, IID_IObject, &object))) {
            std::abort();
        }
        Component = static_cast<IObject *>(object);
    }
    qv::testing::ProgramContext Program;
    IObject *Component = nullptr;
};

Setup &Instance()
{
    static Setup *setup = new Setup(); // lives for the process, as the sensor's context does
    return *setup;
}

constexpr USHORT kTypes[] = {VCI::VARIABLE_TYPE_BOOLEAN, VCI::VARIABLE_TYPE_INTEGER,     VCI::VARIABLE_TYPE_STRING,
                             VCI::VARIABLE_TYPE_BINARY,  VCI::VARIABLE_TYPE_STRING_LIST, VCI::VARIABLE_TYPE_VERSION};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const auto kinds = VCI::EntityKindTable();
    const uint8_t pick = in.Byte();
    std::unique_ptr<VCI::IEntityBuilder> builder =
        pick % (kinds.size() + 1) == kinds.size()
            ? VCI::EntityKinds().CreateUnknownBuilder()
            : VCI::EntityKinds().CreateBuilder(static_cast<USHORT>(kinds[pick % kinds.size()].TypeId), 0);
    if (!builder) {
        return 0;
    }
    const uint8_t count = in.Byte() % 8;
    const uint8_t status = in.Byte();
    std::unique_ptr<VCI::IEntityCollection> collection;
    try {
        if (in.Byte() % 16 != 0) { // now and then out of sequence
            builder->Begin(count, status);
        }
        while (!in.Empty()) {
            const USHORT ordinal = in.Byte() % 40;
            VCI::Variable column;
            column.SetType(kTypes[in.Byte() % std::size(kTypes)]);
            const uint8_t cells = in.Byte() % 10; // now and then not the record count
            for (uint8_t i = 0; i < cells; ++i) {
                AppendCell(in, column);
            }
            const uint8_t flags = in.Byte();
            builder->SetField(ordinal, (flags & 2) != 0 ? nullptr : &column, flags & 1);
        }
        collection = builder->Finish();
    } catch (const VCI::Exception &e) {
        if (e.GetCode() != 14) {
            std::abort();
        }
        return 0;
    }

    VCI::ByteVector hash = VCI::MakeByteVector();
    VCI::ByteVector again = VCI::MakeByteVector();
    if (collection->ComputeHash(hash) != STATUS_SUCCESS || hash.size() != 16) {
        std::abort();
    }
    const std::unique_ptr<VCI::IEntityCollection> copy = collection->Clone();
    if (!copy->Equals(*collection) || copy->ComputeHash(again) != STATUS_SUCCESS || again != hash) {
        std::abort();
    }
    std::ostringstream json;
    collection->WriteJson(json);
    if (json.str().empty() || json.str().front() != '[' || json.str().back() != ']') {
        std::abort();
    }
    NullWriter writer;
    writer.FailAt = size % 7;
    (void)collection->WriteTo(nullptr, writer);

    // A limit from the bytes: now and then none, now and then too small for
    // any record, so that records go out in their too-large form.
    const ULONG limit = size % 5 == 0 ? 63424 : static_cast<ULONG>(size * 8);
    std::vector<VCI::ContextCollectionEntry> entries;
    const NTSTATUS converted = collection->ToContextCollection(
        Instance().Component, size % 11 == 0 ? std::nullopt : std::optional<ULONG>(limit), entries);
    if (NT_SUCCESS(converted)) {
        if (entries.size() != collection->GetCount()) {
            std::abort();
        }
        for (const VCI::ContextCollectionEntry &entry : entries) {
            if (entry.Collection == nullptr || (size % 11 != 0 && entry.Size > limit)) {
                std::abort();
            }
        }
    } else if (!entries.empty()) {
        std::abort(); // nothing handed out on failure
    }
    return 0;
}
