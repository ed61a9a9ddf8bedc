#include "files/type/file_type.h"

#include <cstring>

#include "runtime/base/trace.h"

namespace {

// ---- Reading -------------------------------------------------------------------

ULONG U16(const UCHAR *p) { return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8; }
ULONG U32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}
ULONG U32Be(const UCHAR *p)
{
    return static_cast<ULONG>(p[3]) | static_cast<ULONG>(p[2]) << 8 | static_cast<ULONG>(p[1]) << 16 |
           static_cast<ULONG>(p[0]) << 24;
}
ULONG64 U64(const UCHAR *p) { return static_cast<ULONG64>(U32(p)) | static_cast<ULONG64>(U32(p + 4)) << 32; }
ULONG Swap16(ULONG v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }
ULONG Swap32(ULONG v) { return __builtin_bswap32(v); }

bool At(const UCHAR *buffer, ULONG length, ULONG64 offset, const void *bytes, ULONG size)
{
    return offset <= length && size <= length - offset && memcmp(buffer + offset, bytes, size) == 0;
}
template <size_t N>
bool AtText(const UCHAR *buffer, ULONG length, ULONG64 offset, const char (&text)[N])
{
    return At(buffer, length, offset, text, N - 1);
}
bool IsSpace(UCHAR c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(UCHAR c) { return c >= '0' && c <= '9'; }
UCHAR Lower(UCHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<UCHAR>(c + 32) : c; }

bool EqualNoCase(const UCHAR *a, const char *b, ULONG size)
{
    for (ULONG i = 0; i < size; ++i) {
        if (Lower(a[i]) != Lower(static_cast<UCHAR>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool Contains(const UCHAR *buffer, ULONG length, const char *text)
{
    const size_t size = strlen(text);
    return size <= length && memmem(buffer, length, text, size) != nullptr;
}

// ---- Stage patterns ------------------------------------------------------------

// Skips a run of whitespace; false when there is none and one was required.
bool SkipSpace(const UCHAR *buffer, ULONG length, ULONG *cursor, bool required)
{
    const ULONG start = *cursor;
    while (*cursor < length && IsSpace(buffer[*cursor])) {
        ++*cursor;
    }
    return !required || *cursor > start;
}

template <size_t N>
bool Take(const UCHAR *buffer, ULONG length, ULONG *cursor, const char (&text)[N])
{
    if (!AtText(buffer, length, *cursor, text)) {
        return false;
    }
    *cursor += N - 1;
    return true;
}

bool IsDxf(const UCHAR *buffer, ULONG length)
{
    ULONG c = 0;
    SkipSpace(buffer, length, &c, false);
    if (!Take(buffer, length, &c, "0") || !SkipSpace(buffer, length, &c, true) ||
        !Take(buffer, length, &c, "SECTION") || !SkipSpace(buffer, length, &c, true) ||
        !Take(buffer, length, &c, "2") || !SkipSpace(buffer, length, &c, true) || !Take(buffer, length, &c, "HEADER")) {
        return false;
    }
    for (ULONG i = c; i + 1 < length; ++i) {
        if (!IsSpace(buffer[i]) || buffer[i + 1] != '9') {
            continue;
        }
        ULONG d = i + 2;
        if (SkipSpace(buffer, length, &d, true) && Take(buffer, length, &d, "$ACADVER") &&
            SkipSpace(buffer, length, &d, true) && Take(buffer, length, &d, "1") &&
            SkipSpace(buffer, length, &d, true) && Take(buffer, length, &d, "AC10") && d + 2 <= length &&
            IsDigit(buffer[d]) && IsDigit(buffer[d + 1])) {
            return true;
        }
    }
    return false;
}

bool OneOf(UCHAR c, const UCHAR *set, size_t count) { return memchr(set, c, count) != nullptr; }

struct FixedPattern {
    UCHAR Type;
    UCHAR Size;
    const char *Bytes;
};

// Anchored literals of the first stage, in the order they are tried.
constexpr FixedPattern kStage1Literals[] = {
    {1, 2, "MZ"},
    {2, 4, "%PDF"},
    {3, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"},
    {4, 5, "{\\rtf"},
    {5, 4, "PK\x03\x04"},
    {8, 6, "Rar!\x1A\x07"},
    {9, 6, "MDMP\x93\xA7"},
    {10, 6, "7z\xBC\xAF\x27\x1C"},
    {15, 8, "MSCF\0\0\0\0"},
    {16, 4, "\xCF\xFA\xED\xFE"},
    {17, 4, "\xCE\xFA\xED\xFE"},
    {18, 4, "\xCA\xFE\xBA\xBE"},
    {20, 4, "xar!"},
    {21, 3, "BZh"},
    {25, 4,
     "\x7F"
     "ELF"},
    {26, 2, "\x1F\x8B"},
    {28, 2, "\x60\xEA"},
    {29, 4, "II\x2A\0"},
    {29, 4, "MM\0\x2A"},
    {30, 4, "GIF8"},
    {31, 3, "\xFF\xD8\xFF"},
    {32, 8, "\x89PNG\x0D\x0A\x1A\x0A"},
    {33, 2, "BM"},
    {39, 4, "KDMV"},
    {39, 4, "VMDK"},
    {40, 39, "<<< Oracle VM VirtualBox Disk Image >>>"},
    {44, 20, "\x4C\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46"},
    {46, 4, "\xED\xAB\xEE\xDB"},
    {47, 14,
     "!<arch>\x0A"
     "debian"},
    {51, 4, "regf"},
    {52, 14, "win-ad-ob\0\x01\0\x01\0"},
    {53, 4, "Cr24"},
    {57, 6,
     "\xFD"
     "7zXZ\0"},
    {60, 16, "FasdUAS 1.101.10"},
    {61, 11, "-----BEGIN "},
    {67, 4, "\x28\xB5\x2F\xFD"},
    {72, 6, "\x5D\0\0\x80\0\xFF"},
    {73, 4, "LZIP"},
    {74, 6, "LRZI\0\x06"},
    {75, 4, "\x89LZO"},
    {76, 6, "\x04\x22\x4D\x18\x64\x40"},
    {78, 40, "shdw\0\0\0\x01\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\x04\x14\0"},
};

UCHAR MatchStage1(const UCHAR *buffer, ULONG length)
{
    for (const FixedPattern &pattern : kStage1Literals) {
        if (At(buffer, length, 0, pattern.Bytes, pattern.Size)) {
            return pattern.Type;
        }
    }
    if (AtText(buffer, length, 0, "AC10") && length >= 6 && IsDigit(buffer[4]) && IsDigit(buffer[5])) {
        return 11;
    }
    static const UCHAR kArcMethods[] = {0x02, 0x03, 0x04, 0x06, 0x08, 0x09, 0x0A, 0x14, 0x2C, 0x48};
    if (length >= 2 && buffer[0] == 0x1A && OneOf(buffer[1], kArcMethods, sizeof(kArcMethods))) {
        return 27;
    }
    if (length >= 10 && AtText(buffer, length, 0, "!BDN") &&
        (buffer[8] == 'S' && (buffer[9] == 'M' || buffer[9] == 'O'))) {
        return 45;
    }
    static const UCHAR kLzfse[] = {'-', '1', '2', 'n'};
    if (length >= 4 && AtText(buffer, length, 0, "bvx") && OneOf(buffer[3], kLzfse, sizeof(kLzfse))) {
        return 58;
    }
    static const UCHAR kZlib[] = {0x01, 0x20, 0x2C, 0x5E, 0x7D, 0x9C, 0xBB, 0xDA, 0xF9};
    if (length >= 2 && buffer[0] == 0x78 && OneOf(buffer[1], kZlib, sizeof(kZlib))) {
        return 59;
    }
    if (IsDxf(buffer, length)) {
        return 13;
    }
    return 0;
}

UCHAR MatchStage2(const UCHAR *buffer, ULONG length)
{
    if (At(buffer, length, 4, "\0\0\0\x04", 4)) {
        return 14;
    }
    if (At(buffer, length, 4, "\xEF\xCD\xAB\x89", 4)) {
        return 23;
    }
    if (At(buffer, length, 120, "\x1C\x5F\0\0\xF5\xC1\xF5\xC1", 8)) {
        return 34;
    }
    static const char kMessageId[] = "message-id:";
    for (ULONG i = 0; i + 11 <= length; ++i) {
        if (Lower(buffer[i]) != 'm' || !EqualNoCase(buffer + i, kMessageId, 11)) {
            continue;
        }
        ULONG c = i + 11;
        SkipSpace(buffer, length, &c, false);
        if (c < length && buffer[c] == '<') {
            return 43;
        }
    }
    return 0;
}

UCHAR MatchStage3(const UCHAR *buffer, ULONG length) { return AtText(buffer, length, 257, "ustar") ? 19 : 0; }

// ---- Refinements ---------------------------------------------------------------

bool IsPowerOfTwo(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }

// 16-byte class ids as stored (the first three groups little-endian).
constexpr UCHAR kOfficeTail[8] = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};

bool IsOfficeClsid(const UCHAR *clsid, ULONG data1)
{
    return U32(clsid) == data1 && U16(clsid + 4) == 0 && U16(clsid + 6) == 0 && memcmp(clsid + 8, kOfficeTail, 8) == 0;
}

UCHAR RefineOle(const UCHAR *buffer, ULONG length, USHORT *subtype)
{
    if (length > 8288) {
        for (ULONG offset : {1104u, 8272u}) {
            if (IsOfficeClsid(buffer + offset, 0x000C1084) && buffer[offset + 16] == 0) {
                return 42;
            }
        }
    }
    if (length < 77) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Not enough data: %d bytes.", static_cast<int>(length));
        return FILE_TYPE_OLE;
    }
    const ULONG exponent = U16(buffer + 30);
    if (exponent != 9 && exponent != 12) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid Sector Size Exponent: %d. Valid values are 9 or 12.",
                 static_cast<int>(exponent));
        return FILE_TYPE_OLE;
    }
    const ULONG sector = U32(buffer + 48);
    const ULONG64 start = (static_cast<ULONG64>(sector) + 1) << exponent;
    if (sector == 0xFFFFFFFF || start >= (1ull << 32)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid FirstDirSectorLocation: %u.", sector);
        return FILE_TYPE_OLE;
    }
    const ULONG64 position = start + 80;
    if (position + 16 > length) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Not enough data to read CLSID object");
        return FILE_TYPE_OLE;
    }
    const UCHAR *clsid = buffer + position;
    static const UCHAR kZero[16] = {};
    if (memcmp(clsid, kZero, 16) == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid CLSID at position %d.", static_cast<int>(position));
        return FILE_TYPE_OLE;
    }
    static const UCHAR kPowerPoint[16] = {0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                          0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};
    UCHAR type = 0;
    if (IsOfficeClsid(clsid, 0x00020906)) {
        type = 35;
    } else if (IsOfficeClsid(clsid, 0x00020810) || IsOfficeClsid(clsid, 0x00020820)) {
        type = 36;
    } else if (memcmp(clsid, kPowerPoint, 16) == 0) {
        type = 37;
    } else if (IsOfficeClsid(clsid, 0x00021A13) || IsOfficeClsid(clsid, 0x00021A14)) {
        type = 38;
    } else if (IsOfficeClsid(clsid, 0x00020D0B)) {
        return 43;
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unknown CLSID.");
        return FILE_TYPE_OLE;
    }
    *subtype = 1;
    return type;
}

constexpr const char *kOpenXmlParts[] = {
    "[Content_Types].xml",
    "_rels/.rels",
    "word/numbering.xml",
    "xl/drawings/drawing1.xml",
    "ppt/theme/theme1.xml",
    "word/settings.xml",
    "word/fontTable.xml",
    "word/styles.xml",
    "word/document.xml",
    "word/_rels/document.xml.rels",
    "word/theme/theme1.xml",
    "xl/theme/theme1.xml",
    "xl/worksheets/sheet1.xml",
    "xl/sharedStrings.xml",
    "xl/styles.xml",
    "xl/workbook.xml",
    "ppt/notesMasters/notesMaster1.xml",
    "ppt/notesSlides/notesSlide1.xml",
    "ppt/slideLayouts/slideLayout1.xml",
    "ppt/slideMasters/slideMaster1.xml",
    "ppt/slides/slide1.xml",
    "ppt/theme/theme2.xml",
    "ppt/presentation.xml",
    "ppt/presProps.xml",
    "ppt/viewProps.xml",
};

bool IsOpenXmlPart(const UCHAR *name, ULONG size)
{
    for (const char *part : kOpenXmlParts) {
        if (strlen(part) == size && EqualNoCase(name, part, size)) {
            return true;
        }
    }
    return false;
}

constexpr ULONG kZipLocalSignature = 0x04034B50;

UCHAR RefineZip(const UCHAR *buffer, ULONG length, USHORT *subtype)
{
    if (length < 30) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Zip file size is too short to be valid.");
        return 0;
    }
    if (U32(buffer) != kZipLocalSignature) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Zip file sig expected: %x. Found %x", kZipLocalSignature, U32(buffer));
        return 0;
    }
    const ULONG nameLength = U16(buffer + 26);
    const ULONG extraLength = U16(buffer + 28);
    if (nameLength == 0 || 30 + nameLength >= length) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Filename is null, or not enough data for it.");
        return 0;
    }
    if (extraLength != 0 && (extraLength <= 3 || 34 + nameLength >= length)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ExtraField data invalid or not enough data.");
        return 0;
    }
    if ((nameLength > 8 && EqualNoCase(buffer + 30, "META-INF/", 9)) ||
        (extraLength != 0 && U16(buffer + 30 + nameLength) == 0xCAFE)) {
        return 6;
    }
    ULONG64 position = 0;
    bool openXml = false;
    for (int header = 0; header < 100 && !openXml; ++header) {
        if (position + 30 > length || U32(buffer + position) != kZipLocalSignature) {
            break;
        }
        const ULONG name = U16(buffer + position + 26);
        const ULONG extra = U16(buffer + position + 28);
        if (position + 30 + name <= length && IsOpenXmlPart(buffer + position + 30, name)) {
            openXml = true;
            break;
        }
        const ULONG64 next = position + 30 + name + extra + U32(buffer + position + 18);
        if (next >= length) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Not enough data, or invalid format, for next zip header");
            break;
        }
        position = next;
    }
    if (!openXml) {
        return FILE_TYPE_ZIP;
    }
    static const struct {
        const char *Folder;
        UCHAR Type;
    } kFolders[] = {{"word/", 35}, {"xl/", 36}, {"ppt/", 37}, {"visio/", 38}};
    for (const auto &folder : kFolders) {
        if (Contains(buffer, length, folder.Folder)) {
            *subtype = 2;
            return folder.Type;
        }
    }
    return 7;
}

// The Mach-O file type at a header, or 0 when there is no valid one.
ULONG MachOFileType(const UCHAR *header)
{
    const ULONG magic = U32(header);
    ULONG fileType = 0;
    if (magic == 0xFEEDFACE || magic == 0xFEEDFACF) {
        fileType = U32(header + 12);
    } else if (magic == 0xCEFAEDFE || magic == 0xCFFAEDFE) {
        fileType = Swap32(U32(header + 12));
    } else {
        return 0;
    }
    return fileType == 2 || fileType == 6 || fileType == 8 || fileType == 11 ? fileType : 0;
}

USHORT FatSubtype(ULONG fileType)
{
    switch (fileType) {
    case 2:
        return 5;
    case 6:
        return 6;
    case 8:
        return 7;
    case 11:
        return 4;
    default:
        return 0;
    }
}

UCHAR RefineMachO(UCHAR type, const UCHAR *buffer, ULONG length, USHORT *subtype)
{
    if (length < 16) {
        return type;
    }
    const ULONG fileType = MachOFileType(buffer);
    if (fileType == 0) {
        return 0;
    }
    if (fileType == 11) {
        *subtype = 4;
    } else if (type == 16) {
        *subtype = fileType == 2 ? 1 : fileType == 6 ? 2 : 3;
    } else {
        *subtype = fileType == 2 ? 5 : fileType == 6 ? 6 : 7;
    }
    return type;
}

UCHAR RefineUniversal(const UCHAR *buffer, ULONG length, USHORT *subtype)
{
    if (length < 16) {
        return 18;
    }
    // CA FE BA BE is big-endian: the words behind it are too.
    if (U32Be(buffer + 4) >= 20) {
        return 24;
    }
    if (length >= 20) {
        const ULONG offset = U32Be(buffer + 16);
        if (offset < 0xFFFFFFF0 && static_cast<ULONG64>(offset) + 16 <= length) {
            *subtype = FatSubtype(MachOFileType(buffer + offset));
        }
    }
    return 18;
}

UCHAR RefineElf(const UCHAR *buffer, ULONG length, USHORT *subtype)
{
    if (length < 5 || !AtText(buffer, length, 0,
                              "\x7F"
                              "ELF")) {
        return 0;
    }
    const UCHAR elfClass = buffer[4];
    if ((elfClass != 1 && elfClass != 2) || length < 20) {
        return FILE_TYPE_ELF;
    }
    const UCHAR encoding = buffer[5];
    if (encoding != 1 && encoding != 2) {
        return 0;
    }
    ULONG elfType = U16(buffer + 16);
    if (encoding == 2) {
        elfType = Swap16(elfType);
    }
    const bool is64 = elfClass == 2;
    USHORT value = 0;
    switch (elfType) {
    case 1:
        value = is64 ? 2 : 1;
        break;
    case 4:
        value = is64 ? 8 : 7;
        break;
    case 2:
        value = is64 ? 4 : 3;
        break;
    case 3:
        value = is64 ? 6 : 5;
        break;
    default:
        break;
    }
    if (elfType == 2 || elfType == 3) {
        ULONG64 offset = 0;
        ULONG count = 0;
        ULONG entrySize = 0;
        bool scanned = false;
        if (!is64 && length >= 52 && U16(buffer + 42) == 32) {
            offset = U32(buffer + 28);
            count = U16(buffer + 44);
            entrySize = 32;
            scanned = true;
        } else if (is64 && length >= 64 && U16(buffer + 54) == 56) {
            offset = U64(buffer + 32);
            count = U16(buffer + 56);
            entrySize = 56;
            scanned = true;
        }
        if (scanned) {
            ULONG examined = 0;
            bool interpreter = false;
            for (; examined < count; ++examined) {
                const ULONG64 entry = offset + static_cast<ULONG64>(examined) * entrySize;
                if (offset > length || entry + entrySize > length) {
                    break;
                }
                if (U32(buffer + entry) == 3) {
                    interpreter = true;
                    break;
                }
            }
            if (interpreter) {
                value += 0x100;
            } else if (examined == count) {
                value += 0x200;
            }
        }
    }
    *subtype = value;
    return FILE_TYPE_ELF;
}

UCHAR RefineArc(const UCHAR *buffer, ULONG length, ULONG64 fileSize)
{
    if (length <= 28 || fileSize < length) {
        return 0;
    }
    const ULONG64 end = static_cast<ULONG64>(U32(buffer + 15)) + 29;
    if (fileSize < end) {
        return 0;
    }
    if (end < length && buffer[end] != 0x1A) {
        return 0;
    }
    return 27;
}

UCHAR RefineHive(const UCHAR *buffer, ULONG length, USHORT *subtype)
{
    if (length < 4096) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Reg Hive matched but too small to be valid. Size: [ %d ].",
                 static_cast<int>(length));
        return 0;
    }
    // The hive's file name: 32 UTF-16 characters; only ASCII matters.
    UCHAR name[32];
    for (int i = 0; i < 32; ++i) {
        const UCHAR low = buffer[48 + 2 * i];
        name[i] = buffer[48 + 2 * i + 1] == 0 ? low : 0;
    }
    auto has = [&](const char *text, bool noCase) {
        const size_t size = strlen(text);
        for (size_t i = 0; i + size <= sizeof(name); ++i) {
            if (noCase ? EqualNoCase(name + i, text, static_cast<ULONG>(size)) : memcmp(name + i, text, size) == 0) {
                return true;
            }
        }
        return false;
    };
    if (has("SAM", false)) {
        *subtype = 21;
    } else if (has("SECURITY", false)) {
        *subtype = 22;
    } else if (has("SOFTWARE", false)) {
        *subtype = 23;
    } else if (has("DEFAULT", false)) {
        *subtype = 24;
    } else if (has("NTUSER", true)) {
        *subtype = 25;
    } else if (has("SYSTEM", false)) {
        *subtype = 26;
    } else {
        *subtype = 20;
    }
    return 51;
}

UCHAR Refine(UCHAR type, const UCHAR *buffer, ULONG length, ULONG64 fileSize, USHORT *subtype)
{
    *subtype = 0;
    switch (type) {
    case FILE_TYPE_PE: {
        ULONG level = 0;
        ValidatePeImage(buffer, length, &level);
        return level == 0 ? 0 : type;
    }
    case FILE_TYPE_OLE:
        return RefineOle(buffer, length, subtype);
    case FILE_TYPE_ZIP:
        return RefineZip(buffer, length, subtype);
    case 16:
    case 17:
        return RefineMachO(type, buffer, length, subtype);
    case 18:
        return RefineUniversal(buffer, length, subtype);
    case FILE_TYPE_ELF:
        return RefineElf(buffer, length, subtype);
    case 27:
        return RefineArc(buffer, length, fileSize);
    case 28:
        return length >= 11 && buffer[7] <= 9 && buffer[9] <= 4 ? type : 0;
    case 51:
        return RefineHive(buffer, length, subtype);
    default:
        return type;
    }
}

// ---- The event table -------------------------------------------------------------

struct FileTypeRow {
    UCHAR Type;
    ULONG EventId;
    UCHAR Hash;
    ULONG Category;
};

constexpr FileTypeRow kEventRows[] = {
    {0, 0x35000472, 0, 0},  {1, 0x34800237, 1, 6},  {2, 0x340001E6, 0, 2},  {3, 0x340001E7, 0, 2},
    {4, 0x340001E8, 0, 2},  {5, 0x340001E9, 0, 1},  {6, 0x348001EA, 1, 1},  {7, 0x340001EB, 0, 2},
    {8, 0x340001EC, 0, 1},  {9, 0x340001ED, 0, 9},  {10, 0x34000236, 0, 1}, {11, 0x35000472, 0, 0},
    {12, 0x340001E7, 0, 4}, {13, 0x35000472, 0, 0}, {14, 0x340001E7, 0, 4}, {15, 0x34000304, 0, 1},
    {16, 0x35000347, 1, 6}, {17, 0x35000347, 1, 6}, {18, 0x35000347, 1, 6}, {19, 0x34000348, 0, 1},
    {20, 0x34000349, 0, 1}, {21, 0x3400034A, 0, 1}, {22, 0x35800278, 1, 5}, {23, 0x330003E4, 0, 9},
    {24, 0x340005F3, 0, 6}, {25, 0x35000422, 1, 6}, {26, 0x340006AD, 0, 1}, {27, 0x338007D0, 0, 1},
    {28, 0x338007D3, 0, 1}, {29, 0x33800817, 0, 3}, {30, 0x3380081D, 0, 3}, {31, 0x33800818, 0, 3},
    {32, 0x3380081C, 0, 3}, {33, 0x33800819, 0, 3}, {34, 0x33800851, 0, 9}, {35, 0x33800BB8, 0, 2},
    {36, 0x33800BB9, 0, 2}, {37, 0x33800BBA, 0, 2}, {38, 0x33800BBB, 0, 2}, {39, 0x3380081A, 0, 7},
    {40, 0x3380081B, 0, 7}, {41, 0x338007BB, 0, 0}, {42, 0x33800996, 0, 6}, {43, 0x33000957, 0, 8},
    {45, 0x330009DE, 0, 8}, {44, 0x330009D3, 0, 0}, {46, 0x340009E6, 0, 1}, {47, 0x340009E7, 0, 1},
    {48, 0x33000A56, 0, 5}, {53, 0x32000C54, 0, 1}, {57, 0x31800DD7, 0, 0}, {58, 0x35000472, 0, 0},
    {59, 0x35000472, 0, 0}, {60, 0x31800F2B, 0, 0}, {61, 0x35000472, 0, 0}, {67, 0x31000FDA, 0, 0},
    {72, 0x31000FE1, 0, 0}, {73, 0x31000FE2, 0, 0}, {74, 0x31000FE3, 0, 0}, {75, 0x31000FE4, 0, 0},
    {76, 0x31000FE5, 0, 0},
};
static_assert(sizeof(kEventRows) / sizeof(kEventRows[0]) == 61);

} // namespace

NTSTATUS ValidatePeImage(const UCHAR *buffer, ULONG length, ULONG *level)
{
    *level = 0;
    if (length < 64 || buffer[0] != 'M' || buffer[1] != 'Z') {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const ULONG64 pe = U32(buffer + 60);
    if (pe > 0x0FFFFFFF) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    if (pe + 136 > length) {
        *level = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    const UCHAR *nt = buffer + pe;
    if (memcmp(nt, "PE\0\0", 4) != 0) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const ULONG magic = U16(nt + 24);
    ULONG64 headerSize = 0;
    if (magic == 0x10B) {
        const ULONG count = U32(nt + 116);
        headerSize = 120 + 8ull * (count < 16 ? count : 16);
    } else if (magic == 0x20B) {
        const ULONG count = U32(nt + 132);
        headerSize = 136 + 8ull * (count < 16 ? count : 16);
    } else {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    if (pe + headerSize > length) {
        *level = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG sectionAlignment = U32(nt + 56);
    const ULONG fileAlignment = U32(nt + 60);
    if (!IsPowerOfTwo(sectionAlignment) || !IsPowerOfTwo(fileAlignment) || sectionAlignment < fileAlignment ||
        (fileAlignment % 512 != 0 && fileAlignment != sectionAlignment)) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const ULONG imageSize = U32(nt + 80);
    if (imageSize > 0x77000000) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }

    *level = 2;
    const ULONG sections = U16(nt + 6);
    if (sections == 0) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const ULONG64 table = pe + 24 + U16(nt + 20);
    if (table + 40ull * sections > length) {
        *level = 3;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto roundUp = [&](ULONG64 value) {
        return (value + sectionAlignment - 1) & ~static_cast<ULONG64>(sectionAlignment - 1);
    };
    ULONG64 address = roundUp(U32(nt + 84));
    for (ULONG i = 0; i < sections; ++i) {
        const UCHAR *section = buffer + table + 40ull * i;
        const ULONG virtualSize = U32(section + 8);
        const ULONG virtualAddress = U32(section + 12);
        const ULONG64 rawEnd = static_cast<ULONG64>(U32(section + 20)) + U32(section + 16);
        if (virtualAddress != address || rawEnd > 0xFFFFFFFFull) {
            return STATUS_INVALID_IMAGE_FORMAT;
        }
        address += roundUp(virtualSize);
        if (address > 0xFFFFFFFFull) {
            return STATUS_INVALID_IMAGE_FORMAT;
        }
        if (rawEnd > length) {
            *level = 3;
            return STATUS_BUFFER_TOO_SMALL;
        }
    }
    if (address > imageSize) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    *level = 4;
    return STATUS_SUCCESS;
}

UCHAR DetermineFileType(const UCHAR *buffer, ULONG length, ULONG64 fileSize, USHORT *subtype)
{
    USHORT ignored = 0;
    USHORT *out = subtype != nullptr ? subtype : &ignored;
    *out = 0;
    if (buffer == nullptr) {
        return 0;
    }
    const ULONG lengths[3] = {length, length < 1024 ? length : 1024, length};
    for (int stage = 0; stage < 3; ++stage) {
        const ULONG n = lengths[stage];
        UCHAR type = 0;
        if (n > 2 && buffer[0] == 'M' && buffer[1] == 'Z') {
            type = FILE_TYPE_PE;
        } else if (stage == 0) {
            type = MatchStage1(buffer, n);
        } else if (stage == 1) {
            type = MatchStage2(buffer, n);
        } else {
            type = MatchStage3(buffer, n);
        }
        if (type != 0) {
            USHORT refined = 0;
            type = Refine(type, buffer, n, fileSize, &refined);
            if (type != 0) {
                *out = refined;
                return type;
            }
        }
    }
    return length >= 2 && buffer[0] == '#' && buffer[1] == '!' ? FILE_TYPE_SCRIPT : 0;
}

UCHAR DetermineFileTypeForMode(const UCHAR *buffer, ULONG length, ULONG64, UCHAR mode, USHORT *subtype)
{
    USHORT ignored = 0;
    USHORT *out = subtype != nullptr ? subtype : &ignored;
    *out = 0;
    if (buffer == nullptr) {
        return 0;
    }
    switch (mode) {
    case FILE_TYPE_MODE_PACKER:
        if (length >= 4 && memmem(buffer, length, "UPX!", 4) != nullptr) {
            *out = 77;
            return FILE_TYPE_MODE_PACKER;
        }
        return 0;
    case FILE_TYPE_MODE_SERVER_PAGE:
        for (ULONG i = 0; i + 2 < length; ++i) {
            const UCHAR next = buffer[i + 2];
            if (buffer[i] == '<' && buffer[i + 1] == '%' &&
                (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '=')) {
                return memmem(buffer + i + 3, length - i - 3, "%>", 2) != nullptr ? FILE_TYPE_SERVER_PAGE : 0;
            }
        }
        return 0;
    case FILE_TYPE_MODE_BINARY: {
        static const UCHAR kYz[] = "0123456789:;<=>?";
        if (length >= 43 && AtText(buffer, length, 0, "TVp4AA") && (buffer[6] == 'E' || buffer[6] == 'M') &&
            AtText(buffer, length, 7, "AAAAEAAAA//8AAAAAAAAAAAAAQAAAAAAAAAA")) {
            return 62;
        }
        if (At(buffer, length, 0, "\xEA\x01\x06\x16\x00\x12\x10\x01\x21\0\0\0POD\0\x02\0\x11\x02\0\0\x10\0", 24)) {
            return 64;
        }
        if (At(buffer, length, 0, "BCM1\xFF\xFF", 6)) {
            return 65;
        }
        if (At(buffer, length, 0, "7kSt\xA0\x31\x83\xD3\x8C\xB2\x28\xB0\xD3", 13)) {
            return 66;
        }
        if (At(buffer, length, 0, "\x28\xB5\x2F\xFD", 4)) {
            return 67;
        }
        if (At(buffer, length, 0, "BH\x05\x07", 4)) {
            return 68;
        }
        if (length >= 4 && AtText(buffer, length, 0, "yz0") && OneOf(buffer[3], kYz, 16)) {
            return 70;
        }
        if (At(buffer, length, 0, "ArC\x01", 4)) {
            return 71;
        }
        return 0;
    }
    default:
        return 0;
    }
}

ULONG FileTypeEventId(UCHAR type, UCHAR *hash, UCHAR *flag2, UCHAR *flag3, UCHAR *flag4, ULONG *reportedType,
                      ULONG *category)
{
    const FileTypeRow *row = nullptr;
    for (const FileTypeRow &candidate : kEventRows) {
        if (candidate.Type == type) {
            row = &candidate;
            break;
        }
    }
    const UCHAR extra = row != nullptr && row->Type == 1 ? 1 : 0;
    if (hash != nullptr) {
        *hash = row != nullptr ? row->Hash : 0;
    }
    if (flag2 != nullptr) {
        *flag2 = extra;
    }
    if (flag3 != nullptr) {
        *flag3 = extra;
    }
    if (flag4 != nullptr) {
        *flag4 = extra;
    }
    if (reportedType != nullptr) {
        *reportedType = row == nullptr ? 0 : type == 8 ? 9 : type == 9 ? 8 : type;
    }
    if (category != nullptr) {
        *category = row != nullptr ? row->Category : 0;
    }
    return row != nullptr ? row->EventId : 0;
}

NTSTATUS FileType::QueryInterface(ULONG interfaceId, void **object)
{
    IFileType *view = this;
    if (interfaceId == IID_IObject) {
        return GiveInterface(static_cast<IObject *>(view), object);
    }
    if (interfaceId == IID_IFileType) {
        return GiveInterface(view, object);
    }
    return RefuseInterface(object);
}

NTSTATUS FileTypeToEventId::QueryInterface(ULONG interfaceId, void **object)
{
    IFileTypeToEventId *view = this;
    if (interfaceId == IID_IObject) {
        return GiveInterface(static_cast<IObject *>(view), object);
    }
    if (interfaceId == IID_IFileTypeToEventId) {
        return GiveInterface(view, object);
    }
    return RefuseInterface(object);
}
