// The situational-model configuration writer: the exact bytes of a small
// record, and a fuller record whose chain resolves inside the blob.

#include <cstring>

#include <gtest/gtest.h>

#include "sim/content/sm_config_source.h"

namespace {

using namespace qv::content;

template <typename T>
void Put(std::vector<uint8_t> &bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TEST(SmConfigSourceTest, GuidBytesAreInStorageOrder)
{
    const SmGuid id = MakeSmGuid(0x11223344, 0x5566, 0x7788, 0x99AABBCCDDEEFF00ull);
    const SmGuid expected = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
    EXPECT_EQ(id, expected);
    const SmGuid tags = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(SmTagCollectionGuid(), tags);
}

TEST(SmConfigSourceTest, OneStoreOneCollectionOneAttributeBytes)
{
    SmConfigSpec config;
    SmStoreSpec store{MakeSmGuid(0x01, 0, 0, 0), 1, {}};
    store.Collections.push_back({MakeSmGuid(0x02, 0, 0, 0), {}, 0, {{MakeSmGuid(0x03, 0, 0, 0), 14, 0x01}}, {}});
    config.Stores.push_back(store);

    // header 0..41, schema 42, store 52, collection 80, attribute 134..175
    std::vector<uint8_t> golden(176, 0);
    Put<uint32_t>(golden, 0, 6);
    Put<uint32_t>(golden, 4, 42);  // schema
    Put<uint32_t>(golden, 8, 40);  // next slot at 44
    Put<uint16_t>(golden, 42, 1);  // one store
    Put<uint32_t>(golden, 44, 52); // stores
    Put<uint32_t>(golden, 48, 28); // next slot at 72
    golden[52] = 0x01;             // store GUID
    Put<uint16_t>(golden, 68, 1);  // store flags
    Put<uint16_t>(golden, 70, 1);  // one collection
    Put<uint32_t>(golden, 72, 80); // collections
    Put<uint32_t>(golden, 76, 44); // next slot at 116
    golden[80] = 0x02;             // collection GUID, no mirror, flags 0
    Put<uint16_t>(golden, 114, 1); // one attribute
    Put<uint32_t>(golden, 116, 134);
    golden[134] = 0x03;             // attribute GUID
    Put<uint16_t>(golden, 150, 14); // data type
    golden[152] = 0x01;             // unique index
    EXPECT_EQ(WriteSmConfig(config), golden);
}

TEST(SmConfigSourceTest, EveryReferenceResolvesInsideTheBlob)
{
    SmConfigSpec config;
    SmStoreSpec store{MakeSmGuid(0x01, 0, 0, 0), 1, {}};
    const SmGuid collection = MakeSmGuid(0x02, 0, 0, 0);
    const SmGuid key = MakeSmGuid(0x03, 0, 0, 0);
    store.Collections.push_back({collection, {}, 0, {{key, 14, 0x01}}, {}});
    config.Stores.push_back(store);
    config.Queries.push_back({7, 1, {{collection, 1, 0, {}, {}}, {collection, 4, 0, {}, {1, 2, 3}}}, {key}});
    SmRecordSpec record;
    record.Key = {collection, 2, 0x2, {}, {}};
    record.Fields.push_back({SmTagCollectionGuid(), 0, 0, true, 0, {}, {{1}, {2, 3}}});
    config.EventDispositions.push_back({{record}});
    config.Identities.push_back({0x3A000001, {{0x6, 0x08}}});
    std::vector<uint8_t> blob = WriteSmConfig(config);
    ASSERT_TRUE(ResolveLinkedBlob(&blob, 4));
    const auto start = reinterpret_cast<uint64_t>(blob.data());
    uint64_t address = 0;
    for (size_t slot : {4, 14, 24, 34}) {
        std::memcpy(&address, blob.data() + slot, 8);
        EXPECT_GE(address, start) << slot;
        EXPECT_LT(address, start + blob.size()) << slot;
    }
    // A blob cut inside its chain is refused.
    std::vector<uint8_t> cut = WriteSmConfig(config);
    cut.resize(40);
    EXPECT_FALSE(ResolveLinkedBlob(&cut, 4));
}

} // namespace
