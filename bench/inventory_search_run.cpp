// The inventory file and content searches as one-shot programs for
// inventory_search_compare.sh, which times them against find and grep:
//   inventory_search_run files START DEPTH [split] paths of the files below START
//   inventory_search_run content CHUNK literal|regex PATTERNS FILE...
//                                                  the files that match
// With QV_WINDOW_WALK=0 in the environment the content search runs every
// window from its scan start (the path of automata without a stream table).
// Paths go to stdout, the search's own time and size to stderr. A file
// search that meets the item cap of a level is split into one search per
// subfolder, as a ruleset would do.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "inventory/interpreter/content_search.h"
#include "inventory/interpreter/file_system_search.h"
#include "sim/content/regex_compiler.h"

namespace {

using namespace VCI;

double Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

VciWString Wide(const std::string &text) { return Utf8ToWide(text.data(), text.size()).value_or(VciWString()); }

ByteVector Compile(const std::vector<std::string> &patterns, qvsim::RegexAlphabet alphabet)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    options.AnyMatch = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    if (!qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) {
        fprintf(stderr, "patterns: %s\n", error.c_str());
        exit(2);
    }
    ByteVector out = MakeByteVector();
    out.assign(blob.begin(), blob.end());
    return out;
}

// Paths go out through one large buffer, converted four units a word
// while they are ASCII (as find writes them, with no conversion at all).
class PathWriter {
public:
    explicit PathWriter(FILE *out) : m_Out(out) {}
    ~PathWriter() { Flush(); }
    PathWriter(const PathWriter &) = delete;
    PathWriter &operator=(const PathWriter &) = delete;

    void Write(const VciWString &path)
    {
        const size_t count = path.size();
        if (m_Used + count + 1 > sizeof(m_Buffer)) {
            Flush();
        }
        if (count + 1 > sizeof(m_Buffer)) {
            WriteSlow(path);
            return;
        }
        const char16_t *units = path.data();
        char *out = m_Buffer + m_Used;
        uint64_t any = 0;
        size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            uint64_t word;
            memcpy(&word, units + i, sizeof(word));
            any |= word;
            word = (word | (word >> 8)) & 0x0000FFFF0000FFFFull;
            word = (word | (word >> 16)) & 0x00000000FFFFFFFFull;
            const auto packed = static_cast<uint32_t>(word);
            memcpy(out + i, &packed, sizeof(packed));
        }
        for (; i < count; ++i) {
            any |= units[i];
            out[i] = static_cast<char>(units[i]);
        }
        if ((any & 0xFF80FF80FF80FF80ull) != 0) {
            WriteSlow(path);
            return;
        }
        out[count] = '\n';
        m_Used += count + 1;
    }

private:
    void WriteSlow(const VciWString &path)
    {
        Flush();
        std::string narrow = WideToUtf8(path).value_or("?");
        narrow.push_back('\n');
        fwrite(narrow.data(), 1, narrow.size(), m_Out);
    }

    void Flush()
    {
        fwrite(m_Buffer, 1, m_Used, m_Out);
        m_Used = 0;
    }

    FILE *m_Out;
    size_t m_Used = 0;
    char m_Buffer[1 << 20];
};

// The files below `start`; a level that meets the item cap is searched
// again one subfolder at a time. With `split` the first level is split at
// once (a tree known to be larger than one level holds).
size_t Files(LogStream &log, const ByteVector &any, const VciWString &start, UCHAR depth, PathWriter &out, int *splits,
             bool split = false)
{
    if (!split || depth <= 1) {
        FileSystemSearch search(&log);
        search.SearchByName(1, start);
        search.SearchByPattern(2, any, depth);
        if (search.Current().Complete == 1 || depth <= 1) {
            for (const FileSystemItem &item : search.Current().Items) {
                out.Write(item.Path.Text);
            }
            return search.Current().Items.size();
        }
    }
    ++*splits;
    size_t count = Files(log, any, start, 1, out, splits);
    FileSystemSearch folders(&log);
    folders.SearchByName(1, start);
    folders.SearchAllFolders(1, 1);
    for (const FileSystemItem &folder : folders.Current().Items) {
        // A linked folder leading out of the start folder is not entered.
        struct stat self {
        }, link{};
        const std::string path = WideToUtf8(folder.Path.Text).value_or("");
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char resolved[4096];
            const std::string base = WideToUtf8(start).value_or("");
            char baseResolved[4096];
            if (realpath(path.c_str(), resolved) == nullptr || realpath(base.c_str(), baseResolved) == nullptr ||
                strncmp(resolved, baseResolved, strlen(baseResolved)) != 0) {
                continue;
            }
            (void)self;
        }
        count += Files(log, any, folder.Path.Text, static_cast<UCHAR>(depth - 1), out, splits);
    }
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "files") == 0) {
        LogStream log;
        ByteVector any = Compile({""}, qvsim::RegexAlphabet::Utf16Units);
        int splits = 0;
        double begin = Now();
        const bool split = argc >= 5 && strcmp(argv[4], "split") == 0;
        static PathWriter out(stdout);
        size_t count = Files(log, any, Wide(argv[2]), static_cast<UCHAR>(atoi(argv[3])), out, &splits, split);
        double seconds = Now() - begin;
        fprintf(stderr, "files %zu seconds %.6f splits %d\n", count, seconds, splits);
        return 0;
    }
    if (argc >= 6 && strcmp(argv[1], "content") == 0) {
        const ULONG chunk = static_cast<ULONG>(strtoul(argv[2], nullptr, 0));
        const bool literal = strcmp(argv[3], "literal") == 0;
        std::vector<std::string> patterns;
        std::ifstream in(argv[4]);
        for (std::string line; std::getline(in, line);) {
            if (literal) {
                std::string escaped;
                for (char c : line) {
                    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) {
                        escaped.push_back('\\');
                    }
                    escaped.push_back(c);
                }
                line = escaped;
            }
            patterns.push_back(line);
        }
        ByteVector automaton = Compile(patterns, qvsim::RegexAlphabet::Bytes);
        Object object;
        object.SetType(1);
        object.Resize(static_cast<size_t>(argc - 5));
        ULONG64 bytes = 0;
        for (int i = 5; i < argc; ++i) {
            FileSystemItem item;
            item.Type = 2;
            item.Path.Text = Wide(argv[i]);
            object.Item(static_cast<size_t>(i - 5)) = item;
            struct stat status {};
            if (stat(argv[i], &status) == 0) {
                bytes += static_cast<ULONG64>(status.st_size);
            }
        }
        LogStream log;
        double begin = Now();
        TfcSearch search(&log, nullptr, automaton, object);
        if (!NT_SUCCESS(search.Initialize(TFC_MODE_IS_MATCH, 0, 1, 0, chunk))) {
            fprintf(stderr, "settings refused\n");
            return 2;
        }
        const char *walk = getenv("QV_WINDOW_WALK");
        search.SetWindowWalk(walk == nullptr || strcmp(walk, "0") != 0);
        Variable result;
        result.SetType(VARIABLE_TYPE_BOOLEAN);
        search.IsMatch(result);
        double seconds = Now() - begin;
        for (size_t i = 0; i < result.GetCount(); ++i) {
            const UCHAR *matched = result.GetBoolean(i);
            if (matched != nullptr && *matched != 0) {
                printf("%s\n", argv[i + 5]);
            }
        }
        fprintf(stderr, "bytes %llu seconds %.6f walked %d\n", static_cast<unsigned long long>(bytes), seconds,
                search.Stream() != nullptr ? 1 : 0);
        return 0;
    }
    fprintf(stderr, "usage: %s files START DEPTH | content CHUNK literal|regex PATTERNS FILE...\n", argv[0]);
    return 2;
}
