#pragma once
// Registry trees numbered by a generation, written by the crash test's child
// and recognised by the test: one store with a fixed collection holding
// g % 7 + 1 records (each with a "gen" value g and a "pad" value of
// (g % 13) * 17 bytes) and a second collection whose GUID carries g.

#include <cstring>
#include <string>
#include <vector>

#include "sensor/stores/registry_store.h"

namespace qv::testing {

inline constexpr GUID kGenerationStore = {0x5eed0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kGenerationCollection = {0x5eed0002, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

inline GUID GenerationMarker(unsigned long g) { return GUID{static_cast<uint32_t>(g), 0x5555, 0x6666, {9}}; }

inline std::u16string GenerationRecordName(unsigned long i)
{
    std::string narrow = "r" + std::to_string(i);
    return std::u16string(narrow.begin(), narrow.end());
}

inline UNICODE_STRING GenerationString(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(text.data())};
}

// The second writer of the two-writer test keeps its generations here.
inline constexpr GUID kSecondGenerationStore = {0x5eed0003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};

inline NTSTATUS WriteRegistryGeneration(unsigned long g, const GUID &storeId = kGenerationStore)
{
    const StmCallbacks *table = GetRegistryInterface();
    STM_HANDLE store = nullptr;
    NTSTATUS status = table->OpenStore(&storeId, nullptr, &store);
    if (NT_SUCCESS(status)) {
        status = QvRegistryDeleteCollectionsExcept(&storeId, 0, nullptr);
    }
    STM_HANDLE collection = nullptr;
    STM_HANDLE marker = nullptr;
    if (NT_SUCCESS(status)) {
        status = table->OpenCollection(store, FALSE, &kGenerationCollection, &collection);
    }
    const GUID markerId = GenerationMarker(g);
    if (NT_SUCCESS(status)) {
        status = table->OpenCollection(store, FALSE, &markerId, &marker);
    }
    const std::u16string gen = u"gen";
    const std::u16string pad = u"pad";
    UNICODE_STRING genName = GenerationString(gen);
    UNICODE_STRING padName = GenerationString(pad);
    std::vector<UCHAR> padding((g % 13) * 17, static_cast<UCHAR>(g));
    for (unsigned long i = 0; NT_SUCCESS(status) && i <= g % 7; i++) {
        std::u16string recordText = GenerationRecordName(i);
        UNICODE_STRING recordName = GenerationString(recordText);
        STM_HANDLE record = nullptr;
        status = table->CreateRecord(collection, &recordName, FALSE, &record, nullptr);
        ULONG64 generation = g;
        ValueBuffer genValue = {&generation, sizeof(generation), 0, 0, 0};
        ValueBuffer padValue = {padding.data(), static_cast<ULONG>(padding.size()), 0, 0, 0};
        if (NT_SUCCESS(status)) {
            status = table->WriteValue(record, &genName, &genValue);
        }
        if (NT_SUCCESS(status)) {
            status = table->WriteValue(record, &padName, &padValue);
        }
    }
    return status;
}

// The generation the loaded registry holds in the store, or -1 when the
// store holds anything other than exactly one generation's tree.
inline long ReadRegistryGeneration(const GUID &storeId = kGenerationStore)
{
    const StmCallbacks *table = GetRegistryInterface();
    STM_HANDLE store = nullptr;
    BOOLEAN created = FALSE;
    if (!NT_SUCCESS(table->OpenStore(&storeId, &created, &store)) || created) {
        return -1;
    }
    std::vector<STM_HANDLE> collections;
    STM_HANDLE enumeration = nullptr;
    table->OpenEnumeration(store, 0, &enumeration);
    STM_HANDLE node = nullptr;
    while (table->EnumerateNext(enumeration, &node) == STATUS_SUCCESS) {
        collections.push_back(node);
    }
    table->CloseEnumeration(enumeration);
    if (collections.size() != 2) {
        return -1;
    }
    // The marker collection's GUID names g; the other collection must agree.
    STM_HANDLE collection = nullptr;
    table->OpenCollection(store, FALSE, &kGenerationCollection, &collection);
    if (collection != collections[0]) {
        return -1;
    }
    std::vector<STM_HANDLE> records;
    table->OpenEnumeration(collection, 0, &enumeration);
    while (table->EnumerateNext(enumeration, &node) == STATUS_SUCCESS) {
        records.push_back(node);
    }
    table->CloseEnumeration(enumeration);
    if (records.empty()) {
        return -1;
    }
    const std::u16string gen = u"gen";
    const std::u16string pad = u"pad";
    UNICODE_STRING genName = GenerationString(gen);
    UNICODE_STRING padName = GenerationString(pad);
    long generation = -1;
    for (size_t i = 0; i < records.size(); i++) {
        std::u16string recordText = GenerationRecordName(i);
        UNICODE_STRING recordName = GenerationString(recordText);
        STM_HANDLE record = nullptr;
        ULONG64 value = 0;
        ValueBuffer genValue = {&value, sizeof(value), 0, 0, 0};
        if (table->OpenRecord(collection, &recordName, &record) != STATUS_SUCCESS || record != records[i] ||
            table->ReadValue(record, &genName, &genValue) != STATUS_SUCCESS || genValue.ReturnedLength != 8) {
            return -1;
        }
        if (generation != -1 && static_cast<ULONG64>(generation) != value) {
            return -1;
        }
        generation = static_cast<long>(value);
        std::vector<UCHAR> padding(256);
        ValueBuffer padValue = {padding.data(), static_cast<ULONG>(padding.size()), 0, 0, 0};
        if (table->ReadValue(record, &padName, &padValue) != STATUS_SUCCESS ||
            padValue.ReturnedLength != (value % 13) * 17) {
            return -1;
        }
        for (ULONG b = 0; b < padValue.ReturnedLength; b++) {
            if (padding[b] != static_cast<UCHAR>(value)) {
                return -1;
            }
        }
    }
    const GUID markerId = GenerationMarker(static_cast<unsigned long>(generation));
    STM_HANDLE marker = nullptr;
    table->OpenCollection(store, FALSE, &markerId, &marker);
    if (marker != collections[1] || records.size() != static_cast<size_t>(generation % 7 + 1)) {
        return -1;
    }
    return generation;
}

} // namespace qv::testing
