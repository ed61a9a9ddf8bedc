// Package channel files as they arrive: the file through the manifest parser,
// the record filter and the catalogue of a package manager whose install
// directory is a scratch folder. The first byte chooses a package channel
// file (with its header) or a built-in manifest body. Whatever the bytes,
// every catalogued file has the package layout and its package's id is
// upper case, and a second identical file gives the same catalogue.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "companions/packages/package_manager.h"
#include "runtime/base/product_roots.h"
#include "runtime/testing/fuzz_support.h"

namespace {

std::u16string Catalogue(PackageManagerActor *actor)
{
    std::u16string text;
    RecursiveMutexGuard lock(actor->LockForTest());
    actor->KnownPackagesForTest().Walk([&](AvlDictionary::Entry &entry) {
        PCUNICODE_STRING id = ReferencedUnicodeString::GetString(entry.Key.String);
        for (USHORT i = 0; i < id->Length / 2; ++i) {
            QV_FUZZ_CHECK(!(id->Buffer[i] >= u'a' && id->Buffer[i] <= u'z'));
        }
        text.append(reinterpret_cast<const char16_t *>(id->Buffer), id->Length / 2);
        text += u'|';
        AsPackage<PackageData>(entry.Value)->Files().Walk([&](AvlDictionary::Entry &file) {
            const PackageFile *f = AsPackage<PackageFile>(file.Value);
            QV_FUZZ_CHECK(IsPackageTargetPath(&f->m_TargetPath, &f->m_FileName, f->m_PlaintextSha256));
            text.append(reinterpret_cast<const char16_t *>(f->m_TargetPath.Buffer), f->m_TargetPath.Length / 2);
            text += u';';
            return true;
        });
        return true;
    });
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        qv::fuzzing::QuietTrace();
        const auto root = qv::fuzzing::ScratchDirectory();
        std::filesystem::create_directories(root / "opt");
        QvSetProductRoots((root / "opt").string(), root.string(), root.string());
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) PackageManagerActor(nullptr);
    if (actor == nullptr || !NT_SUCCESS(actor->InitializeForTest(PACKAGE_SENSOR_BUILD_NUMBER, nullptr, 0))) {
        abort();
    }
    const bool channel = (data[0] & 1) != 0;
    // An exact-size copy, so that a read past the end is caught.
    auto *copy = new uint8_t[size == 1 ? 1 : size - 1];
    memcpy(copy, data + 1, size - 1);
    for (int round = 0; round < 2; ++round) {
        if (channel) {
            actor->OnChannelData(nullptr, PACKAGE_CHANNEL_ID, copy, size - 1);
        } else {
            actor->LoadManifest(copy, static_cast<ULONG>(size - 1));
        }
    }
    const std::u16string once = Catalogue(actor);
    if (channel) {
        actor->OnChannelData(nullptr, PACKAGE_CHANNEL_ID, copy, size - 1);
    } else {
        actor->LoadManifest(copy, static_cast<ULONG>(size - 1));
    }
    QV_FUZZ_CHECK(Catalogue(actor) == once);
    delete[] copy;
    static_cast<IObject *>(static_cast<SharedObjectBase *>(actor))->Release();
    return 0;
}
