// The settings store over arbitrary file contents: the input is the store
// file. A valid file's values read back as the file holds them; any other
// file is recreated empty; either way a write is read back as written.

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/product_roots.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/stores/settings_store.h"

namespace {

std::string g_StorePath;

USHORT Le16(const uint8_t *p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// What the file holds when it is a valid store: each name's first record.
struct Record {
    std::vector<WCHAR> Name;
    std::vector<uint8_t> Data;
};

bool ParseStore(const uint8_t *data, size_t size, std::vector<Record> *records, ULONG *occupied)
{
    *occupied = 0;
    if (size != SIMPLE_STORE_FILE_SIZE || Le16(data) != SIMPLE_STORE_VERSION) {
        return false;
    }
    for (ULONG slot = 1; slot < SIMPLE_STORE_SLOT_COUNT; ++slot) {
        const uint8_t *p = data + slot * SIMPLE_STORE_SLOT_SIZE;
        const USHORT nameLength = Le16(p + SIMPLE_STORE_NAME_LENGTH_OFFSET);
        const USHORT dataLength = Le16(p + SIMPLE_STORE_DATA_LENGTH_OFFSET);
        if ((nameLength & 1) != 0 || nameLength > SIMPLE_STORE_MAX_NAME || dataLength > SIMPLE_STORE_MAX_DATA) {
            records->clear();
            *occupied = 0;
            return false;
        }
        if (nameLength == 0) {
            continue;
        }
        ++*occupied;
        Record record;
        record.Name.resize(nameLength / sizeof(WCHAR));
        memcpy(record.Name.data(), p + SIMPLE_STORE_NAME_OFFSET, nameLength);
        record.Data.assign(p + SIMPLE_STORE_DATA_OFFSET, p + SIMPLE_STORE_DATA_OFFSET + dataLength);
        bool seen = false;
        for (const Record &r : *records) {
            seen = seen || r.Name == record.Name;
        }
        if (!seen) {
            records->push_back(std::move(record));
        }
    }
    return true;
}

UNICODE_STRING NameOf(std::vector<WCHAR> &name)
{
    const USHORT bytes = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    return {bytes, bytes, name.data()};
}

void CheckRead(PCUNICODE_STRING name, const std::vector<uint8_t> &expected)
{
    uint8_t buffer[SIMPLE_STORE_MAX_DATA + 1];
    ULONG length = sizeof(buffer);
    QV_FUZZ_CHECK(SimpleStoreRead(name, buffer, &length) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(length == expected.size());
    QV_FUZZ_CHECK(length == 0 || memcmp(buffer, expected.data(), length) == 0);
    if (expected.size() > 4) {
        // Too small a buffer: the first bytes and the full size.
        uint8_t small[4];
        length = sizeof(small);
        QV_FUZZ_CHECK(SimpleStoreRead(name, small, &length) == STATUS_BUFFER_TOO_SMALL);
        QV_FUZZ_CHECK(length == expected.size() && memcmp(small, expected.data(), sizeof(small)) == 0);
    }
}

// Writes the value and reads it back; false when the store was full.
bool WriteAndReadBack(PCUNICODE_STRING name, const std::vector<uint8_t> &value)
{
    const NTSTATUS status = SimpleStoreWrite(name, value.data(), static_cast<ULONG>(value.size()));
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        uint8_t buffer[SIMPLE_STORE_MAX_DATA];
        ULONG length = sizeof(buffer);
        QV_FUZZ_CHECK(SimpleStoreRead(name, buffer, &length) == STATUS_NOT_FOUND);
        return false;
    }
    QV_FUZZ_CHECK(status == STATUS_SUCCESS);
    CheckRead(name, value);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    const auto &root = qv::fuzzing::ScratchDirectory();
    for (const char *folder : {"opt", "log", "run"}) {
        std::filesystem::create_directories(root / folder);
    }
    QvSetProductRoots((root / "opt").string(), (root / "log").string(), (root / "run").string());
    g_StorePath = QvInstallPath("sarnelstore");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::WriteWholeFile(g_StorePath, data, size);
    std::vector<Record> records;
    ULONG occupied = 0;
    const bool valid = ParseStore(data, size, &records, &occupied);

    QV_FUZZ_CHECK(NT_SUCCESS(SimpleStoreInitialize()));
    struct stat st = {};
    QV_FUZZ_CHECK(stat(g_StorePath.c_str(), &st) == 0 && st.st_size == SIMPLE_STORE_FILE_SIZE);

    // A valid file keeps its values; any other is now empty.
    for (Record &record : records) {
        UNICODE_STRING name = NameOf(record.Name);
        CheckRead(&name, record.Data);
    }
    if (!valid) {
        static const UNICODE_STRING kFlags = RTL_CONSTANT_STRING(u"AFLAGS");
        uint8_t buffer[8];
        ULONG length = sizeof(buffer);
        QV_FUZZ_CHECK(SimpleStoreRead(&kFlags, buffer, &length) == STATUS_NOT_FOUND);
    }

    // A new key, then the file's first key replaced, each read back.
    std::vector<uint8_t> value(data, data + std::min<size_t>(size, SIMPLE_STORE_MAX_DATA));
    static const UNICODE_STRING kNewKey = RTL_CONSTANT_STRING(u"FuzzNewKey");
    const bool added = WriteAndReadBack(&kNewKey, value);
    QV_FUZZ_CHECK(added || (valid && occupied == SIMPLE_STORE_RECORD_COUNT));
    if (!records.empty()) {
        UNICODE_STRING name = NameOf(records.front().Name);
        std::vector<uint8_t> shorter(value.begin(), value.begin() + value.size() / 2);
        QV_FUZZ_CHECK(WriteAndReadBack(&name, shorter));
        QV_FUZZ_CHECK(SimpleStoreDelete(&name) == STATUS_SUCCESS);
        uint8_t buffer[8];
        ULONG length = sizeof(buffer);
        QV_FUZZ_CHECK(SimpleStoreRead(&name, buffer, &length) == STATUS_NOT_FOUND);
        QV_FUZZ_CHECK(SimpleStoreDelete(&name) == STATUS_NOT_FOUND);
    }

    // Refused arguments leave the store as it is.
    std::vector<uint8_t> tooLong(SIMPLE_STORE_MAX_DATA + 1, 0x5A);
    QV_FUZZ_CHECK(SimpleStoreWrite(&kNewKey, tooLong.data(), static_cast<ULONG>(tooLong.size())) ==
                  STATUS_INVALID_PARAMETER_2);
    WCHAR odd[2] = {u'A', u'B'};
    UNICODE_STRING oddName = {3, 4, odd};
    QV_FUZZ_CHECK(SimpleStoreWrite(&oddName, value.data(), static_cast<ULONG>(value.size())) ==
                  STATUS_INVALID_PARAMETER_1);
    QV_FUZZ_CHECK(SimpleStoreDelete(&oddName) == STATUS_SUCCESS);
    if (added) {
        CheckRead(&kNewKey, value);
    }

    SimpleStoreClose();
    return 0;
}
