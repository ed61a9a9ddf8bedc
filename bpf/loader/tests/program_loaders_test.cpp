#include "bpf/loader/program_loaders.h"

#include <gtest/gtest.h>

TEST(ProgramLoaderFactoryTest, LoaderTypeNoneIsRefused)
{
    BpfProgramLoader *loader = nullptr;
    EXPECT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_NONE, nullptr, &loader),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(loader, nullptr);
}
