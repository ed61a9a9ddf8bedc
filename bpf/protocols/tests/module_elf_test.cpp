// The module ELF reader on crafted images read from this process's memory
// and from files: the limits of the header and the section table, the
// `.modinfo` scan, the name fallback, and an object that objcopy gave a
// `.modinfo` section.

#include "bpf/protocols/module_elf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bpf/protocols/testing/module_image.h"
#include "runtime/testing/trace_capture.h"
#include "runtime/text/strings.h"

namespace {

using namespace qv::testing;

std::string Narrow(const UNICODE_STRING &text)
{
    std::string out;
    for (USHORT i = 0; i < text.Length / sizeof(WCHAR); ++i) {
        out.push_back(static_cast<char>(text.Buffer[i]));
    }
    return out;
}

// The tag's text, or "<status>" on failure.
std::string Tag(KernelModuleElf &elf, NTSTATUS (KernelModuleElf::*get)(UNICODE_STRING *))
{
    UNICODE_STRING text{};
    const NTSTATUS status = (elf.*get)(&text);
    if (!NT_SUCCESS(status)) {
        char hex[16];
        snprintf(hex, sizeof(hex), "<%08x>", static_cast<unsigned>(status));
        return hex;
    }
    std::string out = Narrow(text);
    RtlFreeUnicodeString(&text);
    return out;
}

NTSTATUS OpenImage(const std::vector<uint8_t> &image)
{
    ModuleMemorySource source(getpid(), reinterpret_cast<ULONG64>(image.data()), image.size());
    KernelModuleElf elf(&source);
    return elf.Open();
}

TEST(ModuleElfTest, CraftedImageAnswersEveryTag)
{
    const auto image = BuildModuleImage({});
    ModuleMemorySource source(getpid(), reinterpret_cast<ULONG64>(image.data()), image.size());
    KernelModuleElf elf(&source);
    ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetName), "crafted");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetAuthor), "Sarnel Tests");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetDescription), "a crafted module");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetLicense), "GPL");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetVersion), "1.2");
}

TEST(ModuleElfTest, HeaderAndSectionLimits)
{
    struct Case {
        const char *Name;
        ModuleImageSpec Spec;
        NTSTATUS Expected;
        const char *Logged;
    };
    auto with = [](auto change) {
        ModuleImageSpec spec;
        change(spec);
        return spec;
    };
    // "name=big", its NUL, filler and the final NUL: 2048 bytes.
    const std::string modinfo2048 = std::string("name=big\0", 9) + std::string(2038, 'x') + '\0';
    const Case cases[] = {
        {"32-bit image", with([](auto &s) { s.ElfClass = 1; }), STATUS_INTERNAL_ERROR,
         "Couldn't read ELF header data"},
        {"entry size 63", with([](auto &s) { s.EntrySize = 63; }), STATUS_INVALID_PARAMETER,
         "Section header entry size invalid: 64 < 63 > 256"},
        {"entry size 64", with([](auto &s) { s.EntrySize = 64; }), STATUS_SUCCESS, nullptr},
        {"entry size 256", with([](auto &s) { s.EntrySize = 256; }), STATUS_SUCCESS, nullptr},
        {"entry size 257", with([](auto &s) { s.EntrySize = 257; }), STATUS_INVALID_PARAMETER,
         "Section header entry size invalid"},
        {"e_shnum 0, sh_size 40", with([](auto &s) {
             s.ShnumZero = true;
             s.Section0Size = 40;
             s.PadSections = 36;
         }),
         STATUS_SUCCESS, nullptr},
        {"e_shnum 0, the count from sh_size", with([](auto &s) {
             s.ShnumZero = true;
             s.Section0Size = 0;
         }),
         STATUS_SUCCESS, nullptr},
        {"1025 sections", with([](auto &s) {
             s.ShnumZero = true;
             s.Section0Size = 1025;
         }),
         STATUS_INTERNAL_ERROR, "No. of sections: 1025 exceeds max limit: 1024"},
        {"table past the image", with([](auto &s) {
             s.ShnumZero = true;
             s.Section0Size = 1000;
         }),
         STATUS_INVALID_PARAMETER, "Length validation failed"},
        {"SHN_XINDEX", with([](auto &s) { s.Xindex = true; }), STATUS_SUCCESS, nullptr},
        {".modinfo of 2048 bytes", with([&](auto &s) { s.Modinfo = modinfo2048; }), STATUS_SUCCESS, nullptr},
        {".modinfo of 2049 bytes", with([&](auto &s) { s.Modinfo = modinfo2048 + '\0'; }), STATUS_INTERNAL_ERROR,
         "ModinfoSecLength: 2049, MAX_LENGTH: 2048"},
        {".modinfo of 0 bytes", with([](auto &s) { s.Modinfo.clear(); }), STATUS_INTERNAL_ERROR,
         "ModinfoSecLength: 0"},
        {".modinfo without bytes", with([](auto &s) { s.ModinfoNobits = true; }), STATUS_INTERNAL_ERROR,
         ".modinfo section doesnot occupy bytes"},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        auto image = BuildModuleImage(c.Spec);
        EXPECT_EQ(OpenImage(image), c.Expected) << c.Name;
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << c.Name << "\n" << trace.Text();
        }
    }
    // Section 0's zero sh_size with e_shnum 0 is refused when the count must come from it.
    auto image = BuildModuleImage(with([](auto &s) { s.ShnumZero = true; }));
    uint64_t zero = 0;
    uint64_t shoff = 0;
    memcpy(&shoff, image.data() + 40, 8);
    memcpy(image.data() + shoff + 32, &zero, 8);
    TraceCapture trace;
    EXPECT_EQ(OpenImage(image), STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("Invalid value for sh_size for initial section header"));
}

TEST(ModuleElfTest, TruncatedAndOversizedImages)
{
    const auto image = BuildModuleImage({});
    const struct {
        ULONG64 Length;
        NTSTATUS Expected;
    } cases[] = {{0, STATUS_INTERNAL_ERROR},
                 {15, STATUS_INTERNAL_ERROR},
                 {63, STATUS_INVALID_PARAMETER},
                 {200, STATUS_INTERNAL_ERROR}};
    for (const auto &c : cases) {
        EXPECT_EQ(OpenImage(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<long>(c.Length))),
                  c.Expected)
            << c.Length;
    }
    TraceCapture trace;
    ModuleMemorySource big(getpid(), reinterpret_cast<ULONG64>(image.data()), MODULE_ELF_MAX_MEMORY_IMAGE + 1);
    KernelModuleElf elf(&big);
    EXPECT_EQ(elf.Open(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Elf buffer length: 6291457 exceeds max limit: 6291456"));
    // A failed reader answers no tag.
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetName), "<c00000e5>");
}

TEST(ModuleElfTest, ModinfoScanAndNameFallback)
{
    struct Case {
        const char *Name;
        std::string Modinfo;
        std::string ThisModule;
        std::string ExpectedName;
        std::string ExpectedAuthor;
    };
    const Case cases[] = {
        {"runs of NULs between entries", std::string("\0\0name=a\0\0\0author=b\0", 20), "", "a", "b"},
        {"a key that only starts with the tag", std::string("names=x\0name=y\0", 15), "", "y", "<c00000e5>"},
        {"no name: the fallback section", std::string("author=b\0", 9), "from_this_module", "from_this_module", "b"},
        {"neither", std::string("author=b\0", 9), "", "<c0000001>", "b"},
        {"last byte not NUL", std::string("name=a\0author=b", 15), "fb", "fb", "<c00000e5>"},
        {"invalid UTF-8 becomes hex", std::string("name=\xff\xfe\0", 8), "", "FFFE", "<c00000e5>"},
    };
    for (const Case &c : cases) {
        ModuleImageSpec spec;
        spec.Modinfo = c.Modinfo;
        spec.ThisModuleName = c.ThisModule;
        const auto image = BuildModuleImage(spec);
        ModuleMemorySource source(getpid(), reinterpret_cast<ULONG64>(image.data()), image.size());
        KernelModuleElf elf(&source);
        ASSERT_EQ(elf.Open(), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(Tag(elf, &KernelModuleElf::GetName), c.ExpectedName) << c.Name;
        EXPECT_EQ(Tag(elf, &KernelModuleElf::GetAuthor), c.ExpectedAuthor) << c.Name;
    }
    TraceCapture trace;
    ModuleImageSpec spec;
    spec.Modinfo = std::string("name=a\0author=b", 15);
    const auto image = BuildModuleImage(spec);
    ModuleMemorySource source(getpid(), reinterpret_cast<ULONG64>(image.data()), image.size());
    KernelModuleElf elf(&source);
    ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetLicense), "<c00000e5>");
    EXPECT_TRUE(trace.Contains("Invalid input buffer"));
}

class ModuleFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Dir = std::filesystem::temp_directory_path() / ("qvmodelf." + std::to_string(getpid()));
        std::filesystem::create_directories(m_Dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const auto path = m_Dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    std::filesystem::path m_Dir;
};

TEST_F(ModuleFileTest, FileSourceReadsRegularFilesOnly)
{
    const std::string path = Write("crafted.ko", BuildModuleImage({}));
    {
        ModuleFileSource source(path.c_str(), static_cast<ULONG>(path.size()));
        KernelModuleElf elf(&source);
        ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
        EXPECT_EQ(Tag(elf, &KernelModuleElf::GetVersion), "1.2");
    }
    // A FIFO would block a plain open and read: refused at once.
    const std::string fifo = (m_Dir / "fifo.ko").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (m_Dir / "missing.ko").string();
    for (const std::string &bad : {fifo, m_Dir.string(), missing, std::string()}) {
        ModuleFileSource source(bad.c_str(), static_cast<ULONG>(bad.size()));
        KernelModuleElf elf(&source);
        EXPECT_EQ(elf.Open(), STATUS_INVALID_PARAMETER) << bad;
    }
}

TEST_F(ModuleFileTest, ObjcopyModinfoSection)
{
    if (system("command -v objcopy >/dev/null 2>&1 && command -v cc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "objcopy or cc is not installed";
    }
    const std::string source = (m_Dir / "m.c").string();
    const std::string object = (m_Dir / "m.ko").string();
    const std::string modinfo = (m_Dir / "modinfo.bin").string();
    std::ofstream(source) << "int sarnel_module_init(void) { return 0; }\n";
    const std::string text = ModinfoOf({"license=Dual MIT/GPL", "author=objcopy", "name=objmod", "version=9"});
    std::ofstream(modinfo, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    const std::string build = "cc -c -o " + object + " " + source + " && objcopy --add-section .modinfo=" + modinfo +
                              " --set-section-flags .modinfo=alloc,readonly " + object;
    ASSERT_EQ(system(build.c_str()), 0) << build;
    ModuleFileSource file(object.c_str(), static_cast<ULONG>(object.size()));
    KernelModuleElf elf(&file);
    ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetName), "objmod");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetAuthor), "objcopy");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetLicense), "Dual MIT/GPL");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetVersion), "9");
    EXPECT_EQ(Tag(elf, &KernelModuleElf::GetDescription), "<c00000e5>");
}

} // namespace
