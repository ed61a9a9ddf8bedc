// The hardware feature manager's lifetime, its factory and the property table.

#include <cstring>

#include <gtest/gtest.h>

#include "visibility/host/hw_feature_manager.h"

namespace {

TEST(HwFeatureManagerTest, FactoryServesTheSingletonOnlyWhileItExists)
{
    IObject *object = nullptr;
    EXPECT_EQ(CreateHwFeatureManagerInstance(nullptr, &object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(object, nullptr);

    IHardwareProperty *manager = nullptr;
    ASSERT_EQ(CreateHwFeatureManager(&manager), STATUS_SUCCESS);
    IHardwareProperty *second = nullptr;
    EXPECT_EQ(CreateHwFeatureManager(&second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, nullptr);

    ASSERT_EQ(CreateHwFeatureManagerInstance(nullptr, &object), STATUS_SUCCESS);
    IHardwareProperty *view = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IHardwareProperty, reinterpret_cast<void **>(&view)), STATUS_SUCCESS);
    EXPECT_EQ(view, manager);
    void *other = nullptr;
    EXPECT_EQ(object->QueryInterface(4711, &other), STATUS_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    view->Release();
    object->Release();
    DestroyHwFeatureManager();
    EXPECT_EQ(CreateHwFeatureManagerInstance(nullptr, &object), STATUS_UNSUCCESSFUL);
}

TEST(HwFeatureManagerTest, PropertiesBySizeAndId)
{
    IHardwareProperty *manager = nullptr;
    ASSERT_EQ(CreateHwFeatureManager(&manager), STATUS_SUCCESS);

    // The system UUID: 16 bytes, zero without an SMBIOS table.
    const void *value = nullptr;
    ULONG64 size = 16;
    ASSERT_EQ(manager->GetProperty(HW_PROPERTY_SYSTEM_UUID, &value, &size), STATUS_SUCCESS);
    const UCHAR zero[16] = {};
    EXPECT_EQ(memcmp(value, zero, sizeof(zero)), 0);

    // A size other than the property's: the value is still handed out.
    size = 8;
    EXPECT_EQ(manager->GetProperty(HW_PROPERTY_SYSTEM_UUID, &value, &size), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(size, 16u);
    EXPECT_NE(value, nullptr);

    size = 8;
    EXPECT_EQ(manager->GetProperty(40, &value, &size), STATUS_HARDWARE_PROPERTY_NOT_FOUND);
    EXPECT_EQ(value, nullptr);

    // The markers of facts never read, and a measured memory total.
    const void *mask = nullptr;
    const void *memory = nullptr;
    const void *missing = nullptr;
    HW_PROPERTY_REQUEST requests[] = {
        {20, &mask, 8, 0}, {HW_PROPERTY_TOTAL_MEMORY, &memory, 8, 0}, {77, &missing, 8, 0}};
    EXPECT_EQ(manager->GetProperties(3, requests), STATUS_HARDWARE_PROPERTY_NOT_FOUND);
    ASSERT_EQ(requests[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<const ULONG64 *>(mask), 0xCAFEBABEDEADBEEFull);
    ASSERT_EQ(requests[1].Status, STATUS_SUCCESS);
    EXPECT_GT(*static_cast<const ULONG64 *>(memory), 0u);

    UCHAR changed = 1;
    EXPECT_EQ(manager->CheckVariableProperties(&changed), STATUS_SUCCESS);
    EXPECT_EQ(changed, 0);
    DestroyHwFeatureManager();
}

} // namespace
