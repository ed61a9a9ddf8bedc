#pragma once
// Crafted 64-bit kernel-module images for the tests: an ELF header, a
// section-name table, `.modinfo` and `.gnu.linkonce.this_module`, then the
// section headers, each field settable to reach the reader's limits.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv::testing {

// `.modinfo` text: each entry with its NUL.
inline std::string ModinfoOf(std::initializer_list<const char *> entries)
{
    std::string text;
    for (const char *entry : entries) {
        text += entry;
        text.push_back('\0');
    }
    return text;
}

struct ModuleImageSpec {
    std::string Modinfo = ModinfoOf({"name=crafted", "author=Sarnel Tests", "description=a crafted module",
                                     "license=GPL", "version=1.2"});
    std::string ThisModuleName = "crafted_fallback"; // at offset 24 of .gnu.linkonce.this_module
    size_t ThisModuleSize = 64;
    uint8_t ElfClass = 2;
    uint16_t EntrySize = 64;
    bool ShnumZero = false;     // e_shnum 0, the count in section 0's sh_size
    uint64_t Section0Size = 0;  // with ShnumZero (0: the real count)
    bool Xindex = false;        // e_shstrndx 0xFFFF, the index in section 0's sh_link
    size_t PadSections = 0;     // empty sections added after the real ones
    bool ModinfoNobits = false;
};

inline std::vector<uint8_t> BuildModuleImage(const ModuleImageSpec &spec)
{
    const std::string names = std::string("\0.shstrtab\0.modinfo\0.gnu.linkonce.this_module\0", 47);
    const uint32_t nameShstrtab = 1, nameModinfo = 11, nameThis = 20;
    std::vector<uint8_t> image(64, 0);
    auto append = [&](const void *data, size_t size) {
        const size_t at = image.size();
        image.resize(at + size);
        if (size != 0) {
            memcpy(image.data() + at, data, size);
        }
        return at;
    };
    const size_t shstrtabAt = append(names.data(), names.size());
    const size_t modinfoAt = append(spec.Modinfo.data(), spec.Modinfo.size());
    std::vector<uint8_t> thisModule(spec.ThisModuleSize, 0);
    if (spec.ThisModuleSize > 24) {
        memcpy(thisModule.data() + 24, spec.ThisModuleName.data(),
               std::min(spec.ThisModuleName.size(), spec.ThisModuleSize - 24));
    }
    const size_t thisAt = append(thisModule.data(), thisModule.size());
    while (image.size() % 8 != 0) {
        image.push_back(0);
    }
    const size_t count = 4 + spec.PadSections;
    const size_t tableAt = image.size();
    image.resize(tableAt + count * spec.EntrySize, 0);
    auto section = [&](size_t index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size, uint32_t link) {
        uint8_t *at = image.data() + tableAt + index * spec.EntrySize;
        memcpy(at + 0, &name, 4);
        memcpy(at + 4, &type, 4);
        memcpy(at + 24, &offset, 8);
        memcpy(at + 32, &size, 8);
        memcpy(at + 40, &link, 4);
    };
    const uint64_t section0Size = spec.ShnumZero ? (spec.Section0Size != 0 ? spec.Section0Size : count) : 0;
    section(0, 0, 0, 0, section0Size, spec.Xindex ? 1 : 0);
    section(1, nameShstrtab, 3, shstrtabAt, names.size(), 0);
    section(2, nameModinfo, spec.ModinfoNobits ? 8 : 1, modinfoAt, spec.Modinfo.size(), 0);
    section(3, nameThis, 1, thisAt, thisModule.size(), 0);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', spec.ElfClass, 1, 1, 0};
    memcpy(image.data(), ident, 16);
    const uint16_t type = 1, machine = 62;
    const uint64_t shoff = tableAt;
    const uint16_t ehsize = 64;
    const uint16_t shnum = spec.ShnumZero ? 0 : static_cast<uint16_t>(count);
    const uint16_t shstrndx = spec.Xindex ? 0xFFFF : 1;
    memcpy(image.data() + 16, &type, 2);
    memcpy(image.data() + 18, &machine, 2);
    memcpy(image.data() + 40, &shoff, 8);
    memcpy(image.data() + 52, &ehsize, 2);
    memcpy(image.data() + 58, &spec.EntrySize, 2);
    memcpy(image.data() + 60, &shnum, 2);
    memcpy(image.data() + 62, &shstrndx, 2);
    return image;
}

} // namespace qv::testing
