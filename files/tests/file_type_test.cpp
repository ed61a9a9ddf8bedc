// File typing over small fixture buffers, and the file-type event table.

#include "files/type/file_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

Bytes Of(const std::string &text) { return Bytes(text.begin(), text.end()); }
Bytes Hex(const char *hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<UCHAR>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}
void Put16(Bytes &b, size_t at, ULONG v)
{
    b[at] = static_cast<UCHAR>(v);
    b[at + 1] = static_cast<UCHAR>(v >> 8);
}
void Put32(Bytes &b, size_t at, ULONG v)
{
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
void Put64(Bytes &b, size_t at, ULONG64 v)
{
    Put32(b, at, static_cast<ULONG>(v));
    Put32(b, at + 4, static_cast<ULONG>(v >> 32));
}
void PutBytes(Bytes &b, size_t at, const Bytes &bytes) { std::copy(bytes.begin(), bytes.end(), b.begin() + at); }

Bytes ZipEntry(const std::string &name, const std::string &data = "")
{
    Bytes entry(30, 0);
    Put32(entry, 0, 0x04034B50);
    Put32(entry, 18, static_cast<ULONG>(data.size()));
    Put32(entry, 22, static_cast<ULONG>(data.size()));
    Put16(entry, 26, static_cast<ULONG>(name.size()));
    entry.insert(entry.end(), name.begin(), name.end());
    entry.insert(entry.end(), data.begin(), data.end());
    return entry;
}
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A compound document whose root entry (directory sector 0, 512-byte
// sectors) carries clsid.
Bytes Ole(const char *clsid, size_t size = 1024)
{
    Bytes b(size, 0);
    PutBytes(b, 0, Hex("D0CF11E0A1B11AE1"));
    Put16(b, 30, 9);
    Put32(b, 48, 0);
    PutBytes(b, 592, Hex(clsid));
    return b;
}
constexpr const char *kWordClsid = "0609020000000000C000000000000046";
constexpr const char *kInstallerClsid = "84100C0000000000C000000000000046";

// A 64-bit little-endian ELF of e_type with one program header of phType.
Bytes Elf64(ULONG type, ULONG phType)
{
    Bytes b(64 + 56, 0);
    PutBytes(b, 0,
             Of("\x7F"
                "ELF"));
    b[4] = 2;
    b[5] = 1;
    Put16(b, 16, type);
    Put64(b, 32, 64);
    Put16(b, 54, 56);
    Put16(b, 56, 1);
    Put32(b, 64, phType);
    return b;
}

// A minimal valid 32-bit PE: one section inside the buffer.
Bytes Pe()
{
    Bytes b(1024, 0);
    PutBytes(b, 0, Of("MZ"));
    Put32(b, 60, 64);
    PutBytes(b, 64, Of(std::string("PE\0\0", 4)));
    Put16(b, 70, 1);       // sections
    Put16(b, 84, 224);     // optional header size
    Put16(b, 88, 0x10B);   // magic
    Put32(b, 120, 0x1000); // section alignment
    Put32(b, 124, 0x200);  // file alignment
    Put32(b, 144, 0x2000); // image size
    Put32(b, 148, 0x200);  // header size
    Put32(b, 180, 16);     // directory count
    const size_t section = 64 + 24 + 224;
    Put32(b, section + 8, 0x100);   // virtual size
    Put32(b, section + 12, 0x1000); // virtual address
    Put32(b, section + 16, 0x200);  // raw size
    Put32(b, section + 20, 0x200);  // raw pointer
    return b;
}

struct TypeCase {
    const char *Name;
    Bytes Buffer;
    UCHAR Type;
    USHORT Subtype;
    ULONG64 FileSize = 0; // 0: the buffer's length
};

TEST(FileTypeTest, TypesAndSubtypesOfFixtureBuffers)
{
    Bytes mzZeros(512, 0);
    mzZeros[0] = 'M';
    mzZeros[1] = 'Z';
    Bytes hive4095(4095, 0), hive(4096, 0);
    PutBytes(hive4095, 0, Of("regf"));
    PutBytes(hive, 0, Of("regf"));
    PutBytes(hive, 48, Of(std::string("S\0Y\0S\0T\0E\0M\0", 12)));
    Bytes truncatedPe = Pe();
    Put32(truncatedPe, 60, 4000); // header past the buffer's end
    Bytes tar(512, 0);
    PutBytes(tar, 257, Of("ustar"));
    Bytes header(64, 0);
    PutBytes(header, 120 - 64, Bytes{}); // stays zero
    Bytes cabinetLike(16, 0);
    PutBytes(cabinetLike, 4, Hex("EFCDAB89"));
    Bytes installer = Ole(kWordClsid, 9000);
    PutBytes(installer, 1104, Hex(kInstallerClsid));
    Bytes badZip = ZipEntry("");
    badZip.resize(64, 0);

    const TypeCase cases[] = {
        {"MZ and zeros", mzZeros, 0, 0},
        {"valid PE", Pe(), 1, 0},
        {"PE header past the buffer", truncatedPe, 1, 0},
        {"shell script", Of("#!/bin/sh\necho\n"), 22, 0},
        {"a lone #", Of("#"), 0, 0},
        {"JAR", Join({ZipEntry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"), ZipEntry("a.class", "x")}), 6, 0},
        {"OOXML Word", Join({ZipEntry("[Content_Types].xml", "<Types/>"), ZipEntry("word/document.xml", "<w/>")}), 35,
         2},
        {"OOXML without a folder", ZipEntry("[Content_Types].xml", "<Types/>"), 7, 0},
        {"plain zip", Join({ZipEntry("a.txt", "a"), ZipEntry("b.txt", "b")}), 5, 0},
        {"zip with an empty name", badZip, 0, 0},
        {"Java class", Hex("CAFEBABE00000034000A000B000C000D"), 24, 0},
        {"universal binary",
         Join({Hex("CAFEBABE00000001"), Bytes(8, 0), Hex("00000020"), Bytes(12, 0),
               Hex("CFFAEDFE0700000103000000020000000000000000000000")}),
         18, 5},
        {"Mach-O 64 executable", Hex("CFFAEDFE07000001030000000200000000000000"), 16, 1},
        {"Mach-O 32 dylib", Hex("CEFAEDFE07000000030000000600000000000000"), 17, 6},
        {"Mach-O of file type 3", Hex("CFFAEDFE07000001030000000300000000000000"), 0, 0},
        {"OLE Word", Ole(kWordClsid), 35, 1},
        {"OLE unknown class", Ole("11111111000000000000000000000000"), 3, 0},
        {"installer", installer, 42, 0},
        {"ELF shared object with interpreter", Elf64(3, 3), 25, 0x106},
        {"ELF executable without interpreter", Elf64(2, 1), 25, 0x204},
        {"ELF relocatable", Elf64(1, 1), 25, 2},
        {"ELF of another encoding",
         [] {
             Bytes e = Elf64(3, 3);
             e[5] = 3;
             return e;
         }(),
         0, 0},
        {"hive of 4,095 bytes", hive4095, 0, 0},
        {"SYSTEM hive", hive, 51, 26},
        {"tar", tar, 19, 0},
        {"stage 2 header word", cabinetLike, 23, 0},
        {"mail message", Of("From: a\r\nmessage-id:  <x@y>\r\n"), 43, 0},
        {"DXF", Of("  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1015\n"), 13, 0},
        {"DWG", Of("AC1018xxxx"), 11, 0},
        {"PDF", Of("%PDF-1.7"), 2, 0},
        {"ARJ", Hex("60EA000000000000000000"), 28, 0},
        {"ARJ with a bad byte 7", Hex("60EA0000000000FF000000"), 0, 0},
        {"PEM", Of("-----BEGIN CERTIFICATE-----"), 61, 0},
        {"type 52", Of(std::string("win-ad-ob\0\x01\0\x01\0", 14)), 52, 0},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.Name);
        USHORT subtype = 0xFFFF;
        const UCHAR type = DetermineFileType(c.Buffer.data(), static_cast<ULONG>(c.Buffer.size()),
                                             c.FileSize != 0 ? c.FileSize : c.Buffer.size(), &subtype);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(subtype, c.Subtype);
    }
}

// The host's shell: a position-independent executable with an interpreter.
TEST(FileTypeTest, TheHostShellIsAnElfWithInterpreter)
{
    std::ifstream in("/bin/sh", std::ios::binary);
    Bytes head(32768);
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    ASSERT_GT(head.size(), 64u);
    USHORT subtype = 0;
    EXPECT_EQ(DetermineFileType(head.data(), static_cast<ULONG>(head.size()), head.size(), &subtype), 25);
    EXPECT_TRUE(subtype == 0x106 || subtype == 0x104) << std::hex << subtype;
}

TEST(FileTypeTest, ModesAndArcSizes)
{
    USHORT subtype = 0;
    const Bytes upx = Join({Elf64(2, 1), Of("....UPX!....")});
    EXPECT_EQ(DetermineFileTypeForMode(upx.data(), static_cast<ULONG>(upx.size()), upx.size(), 25, &subtype), 25);
    EXPECT_EQ(subtype, 77);
    const Bytes page = Of("<html><%= value %></html>"), notPage = Of("<html><%value%></html>");
    EXPECT_EQ(DetermineFileTypeForMode(page.data(), static_cast<ULONG>(page.size()), 0, 48, &subtype), 48);
    EXPECT_EQ(DetermineFileTypeForMode(notPage.data(), static_cast<ULONG>(notPage.size()), 0, 48, &subtype), 0);
    const Bytes zstd = Hex("28B52FFD00");
    EXPECT_EQ(DetermineFileTypeForMode(zstd.data(), 5, 5, 80, &subtype), 67);
    EXPECT_EQ(DetermineFileTypeForMode(zstd.data(), 5, 5, 7, &subtype), 0);

    // ARC: the member's size must fit the file, with 1A behind it.
    Bytes arc(40, 'A');
    arc[0] = 0x1A;
    arc[1] = 0x08;
    Put32(arc, 15, 4);
    arc[33] = 0x1A;
    EXPECT_EQ(DetermineFileType(arc.data(), static_cast<ULONG>(arc.size()), 100, &subtype), 27);
    EXPECT_EQ(DetermineFileType(arc.data(), static_cast<ULONG>(arc.size()), 39, &subtype), 0); // file < buffer
    arc[33] = 0;
    EXPECT_EQ(DetermineFileType(arc.data(), static_cast<ULONG>(arc.size()), 100, &subtype), 0);
}

TEST(FileTypeTest, PeValidationLevels)
{
    ULONG level = 9;
    Bytes pe = Pe();
    EXPECT_EQ(ValidatePeImage(pe.data(), static_cast<ULONG>(pe.size()), &level), STATUS_SUCCESS);
    EXPECT_EQ(level, 4u);
    EXPECT_EQ(ValidatePeImage(pe.data(), 300, &level), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(ValidatePeImage(pe.data(), 0x300, &level), STATUS_BUFFER_TOO_SMALL); // raw data cut off
    EXPECT_EQ(level, 3u);
    Bytes misaligned = pe;
    Put32(misaligned, 64 + 24 + 224 + 12, 0x2000);
    EXPECT_EQ(ValidatePeImage(misaligned.data(), static_cast<ULONG>(misaligned.size()), &level),
              STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(level, 2u);
    Bytes badAlignment = pe;
    Put32(badAlignment, 124, 0x300);
    EXPECT_EQ(ValidatePeImage(badAlignment.data(), static_cast<ULONG>(badAlignment.size()), &level),
              STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(level, 0u);
}

TEST(FileTypeTest, EventTable)
{
    UCHAR hash = 9, flag2 = 9, flag3 = 9, flag4 = 9;
    ULONG reported = 9, category = 9;
    EXPECT_EQ(FileTypeEventId(1, &hash, &flag2, &flag3, &flag4, &reported, &category), 0x34800237u);
    EXPECT_EQ((std::vector<ULONG>{hash, flag2, flag3, flag4, reported, category}),
              (std::vector<ULONG>{1, 1, 1, 1, 1, 6}));
    EXPECT_EQ(FileTypeEventId(22, &hash, &flag2, nullptr, nullptr, &reported, &category), 0x35800278u);
    EXPECT_EQ((std::vector<ULONG>{hash, flag2, reported, category}), (std::vector<ULONG>{1, 0, 22, 5}));
    FileTypeEventId(8, nullptr, nullptr, nullptr, nullptr, &reported, nullptr);
    EXPECT_EQ(reported, 9u);
    FileTypeEventId(9, nullptr, nullptr, nullptr, nullptr, &reported, nullptr);
    EXPECT_EQ(reported, 8u);
    EXPECT_EQ(FileTypeEventId(45, &hash, nullptr, nullptr, nullptr, nullptr, &category), 0x330009DEu);
    EXPECT_EQ(FileTypeEventId(76, &hash, nullptr, nullptr, nullptr, nullptr, &category), 0x31000FE5u);
    for (UCHAR absent : {52, 62, 64, 65, 66, 68, 70, 71, 77, 78}) {
        hash = flag2 = 9;
        reported = category = 9;
        EXPECT_EQ(FileTypeEventId(absent, &hash, &flag2, nullptr, nullptr, &reported, &category), 0u);
        EXPECT_EQ((std::vector<ULONG>{hash, flag2, reported, category}), (std::vector<ULONG>{0, 0, 0, 0}));
    }
}

} // namespace
