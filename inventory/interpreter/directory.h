#pragma once
// Directory enumeration of the file search: a folder accepted only when it
// is one, and a listing of its entries filtered to folders or to everything
// else. Listings read an open descriptor, so a folder renamed or swapped
// while it is listed cannot redirect them.

#include <memory>
#include <string>

#include "inventory/interpreter/path_utils.h"

namespace VCI {

enum : USHORT {
    ENTRY_FILTER_FOLDERS = 1,
    ENTRY_FILTER_OTHERS = 2,
    // Internal: both, each entry telling its kind (one listing per folder
    // for the walks of the search).
    ENTRY_FILTER_BOTH = 3,
};

class Directory {
public:
    // Resolves the item path under the root; Path() stays empty unless it
    // names a folder (links followed).
    Directory(const VciWString &path, ISearchErrorSink &sink, const SearchRoot &root = HostSearchRoot());
    // An already open folder (the walks' children).
    Directory(VciWString path, std::string narrow, int fd, ISearchErrorSink &sink, const SearchRoot &root);
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    const VciWString &Path() const { return m_Path; }
    const std::string &NarrowPath() const { return m_Narrow; }
    int Fd() const { return m_Fd; }
    ISearchErrorSink &Sink() const { return m_Sink; }
    const SearchRoot &Root() const { return m_Root; }
    // The open descriptor passes to the caller.
    int TakeFd();

private:
    ISearchErrorSink &m_Sink;
    const SearchRoot &m_Root;
    VciWString m_Path;
    std::string m_Narrow;
    int m_Fd = -1;
};

class EnumeratorImpl {
public:
    static constexpr ULONG kSkipBudget = 100000;

    static constexpr size_t kListingBuffer = 32768;

    // With `shareDescriptor` the listing reads the folder's own descriptor
    // (one listing per folder, as the walks do) instead of a copy. A walk
    // lends one `listing` buffer of kListingBuffer bytes to each folder's
    // listing in turn; without one the listing has its own.
    EnumeratorImpl(const Directory &directory, USHORT filter, bool shareDescriptor = false, char *listing = nullptr);
    virtual ~EnumeratorImpl();
    EnumeratorImpl(const EnumeratorImpl &) = delete;
    EnumeratorImpl &operator=(const EnumeratorImpl &) = delete;

    virtual bool Next();
    // The entry's path: the folder's path joined with its name.
    virtual const VciWString &Current();

    const VciWString &CurrentName() const { return m_Name; }
    const char *CurrentNarrowName() const { return m_NarrowName; }
    bool CurrentIsFolder() const { return m_IsFolder; }
    bool CurrentIsLink() const { return m_IsLink; }
    // A link's target when it names a plain entry of this folder (as the
    // listing found it), else null.
    const char *CurrentNearbyTarget() const { return m_Nearby ? m_Target : nullptr; }

private:
    bool Fill();
    // The kind of a link's target when it is a plain entry of this folder.
    bool LinkTypeNearby(const char *name, bool *folder);
    void End();
    void Fail(int error, const char *text);

    const Directory &m_Directory;
    USHORT m_Filter;
    int m_Fd = -1;
    bool m_OwnsFd = true;
    std::unique_ptr<char[]> m_OwnBuffer;
    char *m_Buffer = nullptr;
    long m_Valid = 0;
    long m_At = 0;
    VciWString m_Name;
    VciWString m_Current;
    bool m_CurrentBuilt = false;
    const char *m_NarrowName = nullptr;
    bool m_IsFolder = false;
    bool m_IsLink = false;
    bool m_Nearby = false;
    char m_Target[256] = {};
};

std::unique_ptr<EnumeratorImpl> CreateEnumerator(const Directory &directory, USHORT filter);

} // namespace VCI
