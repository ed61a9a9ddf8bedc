#define QV_TRACE_FACILITY 7
#include "inventory/collectors/pstore_probe.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "inventory/interpreter/interpreter.h"
#include "inventory/interpreter/store_files.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"

namespace VCI {
namespace {

constexpr USHORT kFuncParameter = 88;
constexpr USHORT kFuncCollect = 58;
constexpr ULONG kValueTooLong = 46;
constexpr ULONG kVariableCacheLimit = 7;
constexpr ULONG kInvalidConfig = 32;
// Any fixed value: only this probe reads and writes the databases.
constexpr unsigned char kNameMask[4] = {0x5A, 0xC3, 0x96, 0x1E};

void PutLittle(std::string &out, ULONG64 value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

ULONG64 GetLittle(const unsigned char *bytes, size_t count)
{
    ULONG64 value = 0;
    for (size_t i = 0; i < count; ++i) {
        value |= static_cast<ULONG64>(bytes[i]) << (8 * i);
    }
    return value;
}

// Strict UTF-16 to UTF-8: a lone surrogate gives none.
std::optional<std::string> KeyToUtf8(const VciWString &key)
{
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        ULONG unit = key[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= key.size() || key[i + 1] < 0xDC00 || key[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (key[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (unit < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (unit >> 18)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return out;
}

// Code units as unsigned numbers; a prefix first.
bool ValueLess(const PStoreRecord &a, const PStoreRecord &b)
{
    return std::lexicographical_compare(
        a.Value.begin(), a.Value.end(), b.Value.begin(), b.Value.end(),
        [](char16_t x, char16_t y) { return static_cast<USHORT>(x) < static_cast<USHORT>(y); });
}

void SortUnique(VciVector<PStoreRecord> &records)
{
    std::stable_sort(records.begin(), records.end(), ValueLess);
    records.erase(std::unique(records.begin(), records.end(),
                              [](const PStoreRecord &a, const PStoreRecord &b) { return a.Value == b.Value; }),
                  records.end());
}

PStoreRecord *FindStored(VciVector<PStoreRecord> &sorted, const VciWString &value)
{
    PStoreRecord probe{value, 0};
    auto at = std::lower_bound(sorted.begin(), sorted.end(), probe, ValueLess);
    return at != sorted.end() && at->Value == value ? &*at : nullptr;
}

LONG64 RealTimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<LONG64>(now.tv_sec);
}

} // namespace

NTSTATUS ReadPStoreDatabase(const PStoreReadExact &read, PStoreDatabase &database)
{
    database.Records.clear();
    unsigned char header[6];
    NTSTATUS status = read(header, sizeof(header));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    database.Version = static_cast<ULONG>(GetLittle(header, 4));
    const size_t count = static_cast<size_t>(GetLittle(header + 4, 2));
    if (count > PSTORE_MAXIMUM_VALUES) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    database.Records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        unsigned char length[2];
        status = read(length, sizeof(length));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const size_t units = static_cast<size_t>(GetLittle(length, 2));
        if (units > PSTORE_MAXIMUM_VALUE) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        unsigned char value[2 * PSTORE_MAXIMUM_VALUE + 8];
        status = read(value, 2 * units + 8);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PStoreRecord record;
        record.Value.resize(units);
        for (size_t u = 0; u < units; ++u) {
            record.Value[u] = static_cast<char16_t>(GetLittle(value + 2 * u, 2));
        }
        record.TimestampSec = static_cast<LONG64>(GetLittle(value + 2 * units, 8));
        database.Records.push_back(std::move(record));
    }
    return STATUS_SUCCESS;
}

NTSTATUS LoadPStoreDatabase(const std::string &path, LONG64 maximumAge, bool ageLimit, bool resetOnError, LONG64 now,
                            PStoreDatabase &database)
{
    database.Version = PSTORE_VERSION;
    database.Records.clear();
    StoreFileReader reader(path);
    NTSTATUS status = reader.Open();
    if (NT_SUCCESS(status)) {
        status =
            ReadPStoreDatabase([&](void *buffer, size_t count) { return reader.ReadAll(buffer, count); }, database);
        (void)reader.Close();
    }
    if (NT_SUCCESS(status) && database.Version != PSTORE_VERSION) {
        status = STATUS_REVISION_MISMATCH;
    }
    if (!NT_SUCCESS(status)) {
        database.Version = PSTORE_VERSION;
        database.Records.clear();
        return status == STATUS_OBJECT_NAME_NOT_FOUND || resetOnError ? STATUS_SUCCESS : status;
    }
    if (ageLimit) {
        // Wrapping signed arithmetic, as a stored time far from now gives.
        database.Records.erase(std::remove_if(database.Records.begin(), database.Records.end(),
                                              [&](const PStoreRecord &record) {
                                                  const LONG64 age =
                                                      static_cast<LONG64>(static_cast<ULONG64>(now) -
                                                                          static_cast<ULONG64>(record.TimestampSec));
                                                  return age > maximumAge;
                                              }),
                               database.Records.end());
    }
    return STATUS_SUCCESS;
}

NTSTATUS SavePStoreDatabase(const std::string &path, const PStoreDatabase &database)
{
    if (database.Records.size() > PSTORE_MAXIMUM_VALUES) {
        return STATUS_STRING_TOO_LONG;
    }
    std::string bytes;
    PutLittle(bytes, PSTORE_VERSION, 4);
    PutLittle(bytes, database.Records.size(), 2);
    for (const PStoreRecord &record : database.Records) {
        if (record.Value.size() > PSTORE_MAXIMUM_VALUE) {
            return STATUS_STRING_TOO_LONG;
        }
        PutLittle(bytes, record.Value.size(), 2);
        for (char16_t unit : record.Value) {
            PutLittle(bytes, static_cast<USHORT>(unit), 2);
        }
        PutLittle(bytes, static_cast<ULONG64>(record.TimestampSec), 8);
    }
    // The writer clears a temporary an interrupted write left behind, so one
    // crash does not wedge every later write of this database.
    AtomicFileWriter writer(path);
    NTSTATUS status = writer.Open();
    if (NT_SUCCESS(status)) {
        status = writer.WriteAll(bytes.data(), bytes.size());
    }
    if (NT_SUCCESS(status)) {
        status = writer.Commit();
    }
    if (!NT_SUCCESS(status)) {
        writer.Discard();
    }
    return status;
}

std::string MakePStoreFileName(const VciWString &key)
{
    const std::optional<std::string> text = KeyToUtf8(key);
    if (!text) {
        throw std::bad_optional_access();
    }
    unsigned char block[20] = {};
    memcpy(block, text->data(), std::min<size_t>(text->size(), 16));
    block[16] = 1; // the number 1, little-endian
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(44);
    for (size_t group = 0; group < 4; ++group) {
        for (size_t j = 0; j < 4; ++j) {
            const unsigned char byte = block[4 * group + (j + 1) % 4] ^ kNameMask[j];
            name.push_back(kHex[byte >> 4]);
            name.push_back(kHex[byte & 0xF]);
        }
        name.push_back('-');
    }
    name.append("00000001");
    return name;
}

namespace {

class PStoreProbe final : public IProbe {
public:
    PStoreProbe(LogStream &log, PStoreProbeSettings settings)
        : m_Log(log), m_Directory(settings.StoreDirectory.empty() ? QvInstallPath(PSTORE_FOLDER)
                                                                  : std::move(settings.StoreDirectory)),
          m_Now(std::move(settings.Now))
    {
    }

    void SetInstruction(const InstructionRecord *record) override { m_Record = record; }

    void SetIntegerParameter(USHORT id, LONG64 value) override
    {
        if (id == 0) {
            const USHORT action = static_cast<USHORT>(value & 0xFFFF);
            if (action <= PSTORE_ACTION_MERGE) {
                m_Action = action;
                m_ActionSet = true;
            }
        } else if (id == 3) {
            m_MaximumAge = value;
        }
    }

    void SetStringParameter(USHORT id, const VciWString &value) override
    {
        if (id == 1) {
            if (value.size() > PSTORE_MAXIMUM_KEY) {
                ThrowVciException(45);
            }
            m_Key = value;
        } else if (id == 2) {
            if (value.size() > PSTORE_MAXIMUM_VALUE) {
                ThrowVciException(46);
            }
            if (m_Values.size() >= PSTORE_MAXIMUM_VALUES) {
                ThrowVciException(6);
            }
            m_Values.push_back(value);
        }
    }

    void SetListParameter(USHORT, const ByteVector &) override {}

    void SetVariableParameter(USHORT id, const Variable &value) override
    {
        if (id != 2 || value.GetType() != VARIABLE_TYPE_STRING) {
            return;
        }
        for (size_t i = 0; i < value.GetCount(); ++i) {
            const VciWString *text = value.GetString(i);
            if (text == nullptr) {
                continue;
            }
            if (text->size() > PSTORE_MAXIMUM_VALUE) {
                m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kValueTooLong, kFuncParameter, m_Record);
                continue;
            }
            if (i >= PSTORE_MAXIMUM_VALUES) {
                m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kVariableCacheLimit, kFuncParameter, m_Record);
                return;
            }
            m_Values.push_back(*text);
        }
    }

    void Collect(ULONG slot, HandlerContext &caches) override
    {
        if (m_Key.empty() || !m_ActionSet) {
            m_Log.AppendError(0, VCI_ERROR_TYPE_EXCEPTION, kInvalidConfig, kFuncCollect, m_Record);
            return;
        }
        const ULONG source = m_Record != nullptr ? m_Record->SourceId : 0;
        const std::string path =
            m_Directory + "/" + std::to_string(source) + "/pstore." + MakePStoreFileName(m_Key) + ".db";
        const LONG64 now = m_Now ? m_Now() : RealTimeSeconds();
        const bool ageLimit = m_MaximumAge != -1;
        PStoreDatabase stored;
        (void)LoadPStoreDatabase(path, m_MaximumAge, ageLimit, true, now, stored);

        NTSTATUS status = STATUS_SUCCESS;
        VciVector<PStoreRecord> result{PoolTagAllocator<PStoreRecord>(QV_TAG_VCI_VECTOR)};
        if (m_Action == PSTORE_ACTION_LOAD) {
            result = std::move(stored.Records);
        } else {
            std::stable_sort(stored.Records.begin(), stored.Records.end(), ValueLess);
            PStoreDatabase next;
            if (m_Action == PSTORE_ACTION_REPLACE) {
                for (const VciWString &value : m_Values) {
                    const PStoreRecord *old = FindStored(stored.Records, value);
                    next.Records.push_back(old != nullptr ? *old : PStoreRecord{value, now});
                }
            } else {
                VciVector<PStoreRecord> added{PoolTagAllocator<PStoreRecord>(QV_TAG_VCI_VECTOR)};
                for (const VciWString &value : m_Values) {
                    if (PStoreRecord *old = FindStored(stored.Records, value)) {
                        old->TimestampSec = now;
                    } else {
                        added.push_back({value, now});
                    }
                }
                next.Records = std::move(stored.Records);
                next.Records.insert(next.Records.end(), std::make_move_iterator(added.begin()),
                                    std::make_move_iterator(added.end()));
            }
            SortUnique(next.Records);
            status = SavePStoreDatabase(path, next);
            if (NT_SUCCESS(status)) {
                result = std::move(next.Records);
            } else {
                PStoreDatabase reread;
                (void)LoadPStoreDatabase(path, m_MaximumAge, ageLimit, true, now, reread);
                result = std::move(reread.Records);
            }
        }
        if (status != STATUS_SUCCESS) {
            const bool replace = m_Action == PSTORE_ACTION_REPLACE;
            QV_TRACE(TRACE_LEVEL_ERROR, "Error %!STATUS! Database %s Recovery Attempted", status,
                     replace ? "Replace" : "Merge");
            const char *text = replace ? "Database Replace Recovery Failed" : "Database Merge Recovery Failed";
            VciWString details;
            for (const char *c = text; *c != '\0'; ++c) {
                details.push_back(static_cast<char16_t>(*c));
            }
            m_Log.AppendError(0, VCI_ERROR_TYPE_STATUS, static_cast<ULONG>(status), std::move(details), kFuncCollect,
                              m_Record, MakeErrorDetails());
        }

        Object object;
        object.SetType(OBJECT_TYPE_PSTORE);
        object.SetStatus(NT_SUCCESS(status) ? 1 : 0);
        object.Resize(result.size());
        for (size_t i = 0; i < result.size(); ++i) {
            PStoreItem item;
            item.Key_ = m_Key;
            item.StoreValue = std::move(result[i].Value);
            item.TimestampSec = result[i].TimestampSec;
            object.Item(i) = std::move(item);
        }
        caches.StoreObject(slot, std::move(object));
    }

private:
    LogStream &m_Log;
    const InstructionRecord *m_Record = nullptr;
    std::string m_Directory;
    std::function<LONG64()> m_Now;
    VciWString m_Key;
    VciVector<VciWString> m_Values{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
    USHORT m_Action = 0;
    bool m_ActionSet = false;
    LONG64 m_MaximumAge = -1;
};

} // namespace

std::unique_ptr<IProbe> CreatePStoreProbe(LogStream &log, PStoreProbeSettings settings)
{
    return std::make_unique<PStoreProbe>(log, std::move(settings));
}

} // namespace VCI
