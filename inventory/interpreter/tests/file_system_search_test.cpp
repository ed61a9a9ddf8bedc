#include "inventory/interpreter/file_system_search.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inventory/interpreter/tests/search_test_support.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

using namespace VCI::testing;
namespace fs = std::filesystem;

// One generated tree for every case; the search resolves under it.
class FileSystemSearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Temp = new qv::testing::TempRoot();
        const fs::path t = s_Temp->Path() / "tree";
        WriteFile(t / "data/a.txt", "a");
        WriteFile(t / "data/B.TXT", "b");
        WriteFile(t / "data/b.txt", "b");
        WriteFile(t / "data/notes.md", "n");
        WriteFile(t / "data/sub/c.txt", "c");
        WriteFile(t / "data/sub/deeper/d.txt", "d");
        fs::path deep = t / "data/deep";
        WriteFile(deep / "f.txt", "0");
        for (int i = 1; i <= 10; ++i) {
            deep /= "l" + std::to_string(i);
            WriteFile(deep / "f.txt", std::to_string(i));
        }
        WriteFile(t / "data/cyc1/c1.txt", "1");
        WriteFile(t / "data/cyc2/c2.txt", "2");
        WriteFile(t / "outside/o.txt", "o");
        Link(".", t / "data/self");
        Link("..", t / "data/up");
        Link("../cyc2", t / "data/cyc1/l");
        Link("../cyc1", t / "data/cyc2/l");
        Link("/", t / "data/toroot");
        Link("/outside", t / "data/out");
        Link("/data/sub/deeper", t / "data/sub/inlink");
        Link("missing.txt", t / "data/dangling.txt");
        Link("a.txt", t / "data/alias.txt");
        s_Root = new SearchRoot((s_Temp->Path() / "tree").string());
    }
    static void TearDownTestSuite()
    {
        delete s_Root;
        delete s_Temp;
    }

    std::set<std::string> Paths(const Object &object)
    {
        std::set<std::string> out;
        for (size_t i = 0; i < object.GetCount(); ++i) {
            out.insert(N(std::get<FileSystemItem>(object.Item(i)).Path.Text));
        }
        return out;
    }

    static qv::testing::TempRoot *s_Temp;
    static SearchRoot *s_Root;
    LogStream m_Log;
};
qv::testing::TempRoot *FileSystemSearchTest::s_Temp = nullptr;
SearchRoot *FileSystemSearchTest::s_Root = nullptr;

using Steps = std::function<void(FileSystemSearch &)>;

struct SearchCase {
    const char *Name;
    Steps Run;
    std::set<std::string> Expected;
    UCHAR Complete;
};

TEST_F(FileSystemSearchTest, StepsOverTheTree)
{
    const ByteVector txt = Pattern({"\\.txt$"});
    const ByteVector f = Pattern({"(^|/)f\\.txt$"});
    const ByteVector any = Pattern({""});
    const ByteVector subFolder = Pattern({"^sub/"});
    auto data = [](FileSystemSearch &s) { s.SearchByName(1, u"/data"); };
    const std::set<std::string> deepTo8 = {"/data/deep/f.txt",
                                           "/data/deep/l1/f.txt",
                                           "/data/deep/l1/l2/f.txt",
                                           "/data/deep/l1/l2/l3/f.txt",
                                           "/data/deep/l1/l2/l3/l4/f.txt",
                                           "/data/deep/l1/l2/l3/l4/l5/f.txt",
                                           "/data/deep/l1/l2/l3/l4/l5/l6/f.txt",
                                           "/data/deep/l1/l2/l3/l4/l5/l6/l7/f.txt"};
    const SearchCase cases[] = {
        {"fresh collect", [](FileSystemSearch &) {}, {}, 1},
        {"folder by name", data, {"/data"}, 1},
        {"missing name", [](FileSystemSearch &s) { s.SearchByName(1, u"/nothing"); }, {}, 1},
        {"name normalised", [](FileSystemSearch &s) { s.SearchByName(1, u"/data//sub/"); }, {"/data/sub"}, 1},
        {"file by name under folders",
         [&](FileSystemSearch &s) {
             s.SearchByName(1, u"/data");
             s.SearchByName(2, u"a.txt");
         },
         {"/data/a.txt"},
         1},
        {"folder named as file gives nothing",
         [&](FileSystemSearch &s) {
             data(s);
             s.SearchByName(2, u"sub");
         },
         {},
         1},
        {"dangling link by name is no file",
         [&](FileSystemSearch &s) {
             data(s);
             s.SearchByName(2, u"dangling.txt");
         },
         {},
         1},
        {"depth 1: direct entries only",
         [&](FileSystemSearch &s) {
             s.SearchByName(1, u"/data/deep");
             s.SearchByPattern(2, f, 1);
         },
         {"/data/deep/f.txt"},
         1},
        {"depth 0 is 8",
         [&](FileSystemSearch &s) {
             s.SearchByName(1, u"/data/deep");
             s.SearchByPattern(2, f, 0);
         },
         deepTo8, 1},
        {"depth 200 is 8",
         [&](FileSystemSearch &s) {
             s.SearchByName(1, u"/data/deep");
             s.SearchByPattern(2, f, 200);
         },
         deepTo8, 1},
        // Case duplicates are one item; the dangling link is listed as a
        // file entry; self, up, the cycle and the links out of the folder
        // add nothing twice and never leave it.
        {"files at depth 3 with every kind of link",
         [&](FileSystemSearch &s) {
             data(s);
             s.SearchByPattern(2, txt, 3);
         },
         {"/data/a.txt", "/data/alias.txt", "/data/b.txt", "/data/dangling.txt", "/data/sub/c.txt",
          "/data/sub/deeper/d.txt", "/data/sub/inlink/d.txt", "/data/deep/f.txt", "/data/deep/l1/f.txt",
          "/data/cyc1/c1.txt", "/data/cyc1/l/c2.txt", "/data/cyc2/c2.txt", "/data/cyc2/l/c1.txt"},
         1},
        {"subject is the path below the start folder",
         [&](FileSystemSearch &s) {
             data(s);
             s.SearchByPattern(2, subFolder, 2);
         },
         {"/data/sub/c.txt"},
         1},
        {"folders at depth 2",
         [&](FileSystemSearch &s) {
             s.SearchByName(1, u"/data/sub");
             s.SearchAllFolders(1, 2);
         },
         {"/data/sub/deeper", "/data/sub/inlink"},
         1},
        {"links out of the folder are items, not entered",
         [&](FileSystemSearch &s) {
             data(s);
             s.SearchByPattern(1, any, 2);
         },
         {"/data/sub", "/data/sub/deeper", "/data/sub/inlink", "/data/deep", "/data/deep/l1", "/data/cyc1",
          "/data/cyc1/l", "/data/cyc2", "/data/cyc2/l", "/data/self", "/data/up", "/data/toroot", "/data/out"},
         1},
        {"variable with an unset cell",
         [&](FileSystemSearch &s) {
             data(s);
             Variable v;
             v.SetType(VARIABLE_TYPE_STRING);
             v.SetFlag(1);
             v.AppendString(u"a.txt");
             v.AppendError(3);
             v.AppendString(u"notes.md");
             s.SearchByVariable(2, v);
         },
         {"/data/a.txt", "/data/notes.md"},
         0},
        {"push, refine, pop returns the saved level",
         [&](FileSystemSearch &s) {
             data(s);
             s.PushLevel();
             s.SearchByName(2, u"a.txt");
             s.PopLevel();
         },
         {"/data"},
         1},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.Name);
        FileSystemSearch search(&m_Log, *s_Root);
        c.Run(search);
        Object object = search.Collect();
        EXPECT_EQ(object.GetType(), 1);
        EXPECT_EQ(Paths(object), c.Expected);
        EXPECT_EQ(object.GetStatus(), c.Complete);
    }
    EXPECT_TRUE(m_Log.Text().empty()) << N(m_Log.Text());
}

TEST_F(FileSystemSearchTest, RefusedOperationsRaiseTheirCodes)
{
    const ByteVector any = Pattern({""});
    struct Refusal {
        const char *Name;
        Steps Run;
        LONG Code;
    };
    const Refusal cases[] = {
        {"fifth push",
         [](FileSystemSearch &s) {
             for (int i = 0; i < 5; ++i)
                 s.PushLevel();
         },
         1},
        {"pop of nothing", [](FileSystemSearch &s) { s.PopLevel(); }, 2},
        {"parameter after a step",
         [](FileSystemSearch &s) {
             s.PushLevel();
             s.SetIntegerParameter(0, 1);
         },
         3},
        {"step on a file level",
         [](FileSystemSearch &s) {
             s.SearchByName(2, u"/data/a.txt");
             s.SearchByName(2, u"x");
         },
         3},
        {"parameter id 1", [](FileSystemSearch &s) { s.SetIntegerParameter(1, 0); }, 4},
        {"parameter value 2", [](FileSystemSearch &s) { s.SetIntegerParameter(0, 2); }, 5},
        {"kind 3", [](FileSystemSearch &s) { s.SearchByName(3, u"/data"); }, 18},
        {"pattern on a fresh search", [&](FileSystemSearch &s) { s.SearchByPattern(2, any, 1); }, 19},
        {"all folders of kind 2", [](FileSystemSearch &s) { s.SearchAllFolders(2, 1); }, 19},
        {"option", [](FileSystemSearch &s) { s.SetOptionParameter(0, 0); }, 19},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.Name);
        FileSystemSearch search(&m_Log, *s_Root);
        try {
            c.Run(search);
            ADD_FAILURE() << "no exception";
        } catch (const Exception &e) {
            EXPECT_EQ(e.GetCode(), c.Code);
        }
    }
    FileSystemSearch search(&m_Log, *s_Root);
    for (int i = 0; i < 4; ++i) {
        search.PushLevel();
    }
    EXPECT_THROW(search.PushLevel(), Exception);
    EXPECT_EQ(search.StackDepth(), 4u);
    // The parameter goes into every item found from the root.
    FileSystemSearch withView(&m_Log, *s_Root);
    withView.SetIntegerParameter(0, 1);
    withView.SearchByName(1, u"/data");
    Object object = withView.Collect();
    ASSERT_EQ(object.GetCount(), 1u);
    EXPECT_EQ(FileItemText(std::get<FileSystemItem>(object.Item(0))), VciWString(u"{Type=1,Ext(0)=1,Path=\"/data\"}"));
}

// Names that differ only in ASCII case are one item.
TEST_F(FileSystemSearchTest, CaseDuplicatesAreOneItem)
{
    FileSystemSearch search(&m_Log, *s_Root);
    search.SearchByName(1, u"/data");
    search.SearchByPattern(2, Pattern({"^b\\.(txt|TXT)$", "^B\\.TXT$"}), 1);
    std::set<std::string> paths = Paths(search.Collect());
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(*paths.begin() == "/data/b.txt" || *paths.begin() == "/data/B.TXT") << *paths.begin();
}

// A folder replaced by a link to somewhere else between its listing and
// its descent is not followed.
TEST_F(FileSystemSearchTest, FolderSwappedForALinkIsNotFollowed)
{
    const fs::path t = s_Temp->Path() / "swap";
    WriteFile(t / "top/inner/kept.txt", "k");
    WriteFile(t / "elsewhere/secret.txt", "s");
    SearchRoot root(t.string());
    FileSystemSearch search(&m_Log, root);
    bool swapped = false;
    search.SetBeforeDescent([&](const std::string &folder) {
        if (!swapped && folder == "/top") {
            swapped = true;
            fs::rename(t / "top/inner", t / "moved");
            ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "top/inner").c_str()), 0);
        }
    });
    search.SearchByName(1, u"/top");
    search.SearchByPattern(2, Pattern({"\\.txt$"}), 3);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(Paths(search.Collect()), std::set<std::string>{});
}

// A link naming a folder of its own folder is entered at that folder; when
// the folder is swapped for a link out of the start folder between the
// listing and the descents, neither it nor the link to it is followed.
TEST_F(FileSystemSearchTest, LinkToASiblingFolderEntersItUnlessSwapped)
{
    struct Case {
        bool Swap;
        std::set<std::string> Expected;
    };
    const Case cases[] = {
        {false, {"/top/alias/kept.txt", "/top/inner/kept.txt"}},
        {true, {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        const fs::path t = s_Temp->Path() / ("sibling" + std::to_string(n++));
        WriteFile(t / "top/inner/kept.txt", "k");
        WriteFile(t / "elsewhere/secret.txt", "s");
        Link("inner", t / "top/alias");
        SearchRoot root(t.string());
        FileSystemSearch search(&m_Log, root);
        bool swapped = false;
        search.SetBeforeDescent([&](const std::string &folder) {
            if (c.Swap && !swapped && folder == "/top") {
                swapped = true;
                fs::rename(t / "top/inner", t / "moved");
                ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "top/inner").c_str()), 0);
            }
        });
        search.SearchByName(1, u"/top");
        search.SearchByPattern(2, Pattern({"\\.txt$"}), 3);
        EXPECT_EQ(swapped, c.Swap);
        EXPECT_EQ(Paths(search.Collect()), c.Expected) << "swap " << c.Swap;
    }
}

// A relative link inside a folder reached through an absolute link is
// resolved from where that link leads: entered when it stays inside the
// start folder, left out when it leads out.
TEST_F(FileSystemSearchTest, RelativeLinkBelowAnAbsoluteLinkIsEntered)
{
    const fs::path t = s_Temp->Path() / "nested";
    WriteFile(t / "top/real/lib/x.txt", "x");
    WriteFile(t / "outside/o.txt", "o");
    Link("lib", t / "top/real/lib64");
    Link("../../outside", t / "top/real/away");
    Link("/top/real", t / "top/current");
    SearchRoot root(t.string());
    FileSystemSearch search(&m_Log, root);
    search.SearchByName(1, u"/top");
    search.SearchByPattern(2, Pattern({"\\.txt$"}), 4);
    EXPECT_EQ(Paths(search.Collect()), (std::set<std::string>{"/top/current/lib/x.txt", "/top/current/lib64/x.txt",
                                                              "/top/real/lib/x.txt", "/top/real/lib64/x.txt"}));
    EXPECT_EQ(search.Current().Complete, 1);
}

// Renames anywhere make the kernel refuse a ".." step of a walk beneath a
// folder with EAGAIN now and then; the search tries again and finds the
// same items, complete, as in a quiet run.
TEST_F(FileSystemSearchTest, RenamesElsewhereDoNotCostItems)
{
    const fs::path t = s_Temp->Path() / "raced";
    for (int i = 0; i < 40; ++i) {
        const fs::path folder = t / "top" / ("s" + std::to_string(i));
        WriteFile(folder / "x.txt", "x");
        Link("../s0", folder / "up"); // each entered through a ".." step
    }
    fs::create_directories(t / "churn/a");
    SearchRoot root(t.string());
    auto run = [&](Object *out) {
        FileSystemSearch search(&m_Log, root);
        search.SearchByName(1, u"/top");
        search.SearchByPattern(2, Pattern({"\\.txt$"}), 3);
        *out = search.Collect();
    };
    Object quiet;
    run(&quiet);
    ASSERT_EQ(quiet.GetStatus(), 1);
    ASSERT_EQ(quiet.GetCount(), 79u); // s0/up is s0 itself, already on the path
    std::atomic<bool> stop{false};
    std::atomic<int> renames{0};
    std::thread churn([&] {
        const fs::path a = t / "churn/a", b = t / "churn/b";
        while (!stop.load()) {
            if (rename(a.c_str(), b.c_str()) == 0 && rename(b.c_str(), a.c_str()) == 0) {
                renames.fetch_add(1);
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (renames.load() < 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (renames.load() < 100) {
        stop = true;
        churn.join();
        FAIL() << "the renaming thread made no progress";
    }
    for (int round = 0; round < 30; ++round) {
        Object raced;
        run(&raced);
        EXPECT_EQ(raced.GetStatus(), 1) << round;
        EXPECT_EQ(Paths(raced), Paths(quiet)) << round;
    }
    stop = true;
    churn.join();
}

// A folder the search may not read is recorded once (errno, the listing's
// site) and leaves the level incomplete; its siblings are still searched.
TEST_F(FileSystemSearchTest, UnreadableFolderIsRecorded)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to search as another user";
    }
    const fs::path t = s_Temp->Path() / "locked";
    WriteFile(t / "top/open/a.txt", "a");
    WriteFile(t / "top/shut/b.txt", "b");
    fs::permissions(s_Temp->Path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t / "top/shut", fs::perms::owner_all);
    SearchRoot root(t.string()); // opened first, as the sensor does
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        std::string out = "setuid failed";
        if (setresuid(65534, 65534, 65534) == 0) {
            LogStream log;
            FileSystemSearch search(&log, root);
            search.SearchByName(1, u"/top");
            search.SearchByPattern(2, Pattern({"\\.txt$"}), 2);
            Object object = search.Collect();
            out = std::to_string(object.GetStatus()) + ":";
            for (size_t i = 0; i < object.GetCount(); ++i) {
                out += N(std::get<FileSystemItem>(object.Item(i)).Path.Text) + ";";
            }
            out += N(log.Text());
        }
        (void)!write(result[1], out.data(), out.size());
        _exit(0);
    }
    close(result[1]);
    std::string out;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = read(result[0], buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(out, "0:/top/open/a.txt;ErrorType=6,ErrorValue=13,VCIFunc=94,PathDetails=;");
}

TEST_F(FileSystemSearchTest, ItemCapLeavesTheLevelIncomplete)
{
    const fs::path t = s_Temp->Path() / "many";
    fs::create_directories(t / "big");
    for (size_t i = 0; i < FileSystemSearch::kMaxItems + 1; ++i) {
        int fd = open((t / "big" / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    SearchRoot root(t.string());
    FileSystemSearch search(&m_Log, root);
    search.SearchByName(1, u"/big");
    search.SearchByPattern(2, Pattern({""}), 1);
    Object object = search.Collect();
    EXPECT_EQ(object.GetCount(), FileSystemSearch::kMaxItems);
    EXPECT_EQ(object.GetStatus(), 0);
    fs::remove(t / "big/f0");
    FileSystemSearch exact(&m_Log, root);
    exact.SearchByName(1, u"/big");
    exact.SearchByPattern(2, Pattern({""}), 1);
    Object full = exact.Collect();
    EXPECT_EQ(full.GetCount(), FileSystemSearch::kMaxItems);
    EXPECT_EQ(full.GetStatus(), 1);
}

// The walk adds a folder's items and enters its subfolders in item order,
// with keys built from the folder's part and the name's: the level comes
// out as the items sort, from the root (whose children join without a
// '/') and below it, for files and folders, through ASCII-case twins,
// names that sort between a folder and its contents, and units past ASCII.
TEST_F(FileSystemSearchTest, WalkGathersInItemOrder)
{
    const fs::path t = s_Temp->Path() / "order";
    for (const char *file :
         {"w/B.txt", "w/a.txt", "w/a-b/x", "w/a/b", "w/A/c", "w/A/b", "w/a!", "w/a0/z", "w/\xc3\x89/\xc3\xa9.txt",
          "w/\xc3\xa9/x", "w/z", "w/\xe4\xb8\xad/\xe6\x96\x87", "w/_/y", "w/[/q", "w/deep/er/est/f"}) {
        WriteFile(t / file, "x");
    }
    Link("a", t / "w/alink");
    SearchRoot root(t.string());
    for (const char16_t *start : {u"/", u"/w"}) {
        for (USHORT kind : {USHORT{FILE_SYSTEM_ITEM_FILE}, USHORT{FILE_SYSTEM_ITEM_FOLDER}}) {
            SCOPED_TRACE(N(start) + " kind " + std::to_string(kind));
            FileSystemSearch search(&m_Log, root);
            search.SearchByName(1, start);
            if (kind == FILE_SYSTEM_ITEM_FILE) {
                search.SearchByPattern(kind, Pattern({""}), 8);
            } else {
                search.SearchAllFolders(kind, 8);
            }
            const SearchItemSet &items = search.Current().Items;
            EXPECT_GT(items.size(), 8u);
            std::vector<FileSystemItem> sorted(items.begin(), items.end());
            std::stable_sort(sorted.begin(), sorted.end());
            ASSERT_EQ(items.size(), sorted.size());
            for (size_t i = 0; i < items.size(); ++i) {
                EXPECT_EQ(N(items[i].Path.Text), N(sorted[i].Path.Text)) << i;
                if (i != 0) {
                    EXPECT_TRUE(items[i - 1] < items[i]) << N(items[i].Path.Text);
                }
            }
        }
    }
}

// A walk tells the gather which stretches of its items rise (those of
// folders with no ASCII-case twins below), and Take compares only where
// stretches meet. The level must still be what a gather told nothing
// gives: from several start folders ("p-x" after "p" but its items before
// p's), one with twins and subfolders with and without, one without twins
// but a subfolder with them, names that sort around a folder's '/' ("a!",
// "a-b", "a.b", "a0"), units past ASCII, a link to a sibling folder
// entered under its own name, for files and for folders.
TEST_F(FileSystemSearchTest, RisingWalksGiveTheUntoldOrder)
{
    const fs::path t = s_Temp->Path() / "rising";
    for (const char *file : {"p/a/x",          "p/a!",        "p/a-b/y",
                             "p/a.b",          "p/a0/z",      "p/\xc3\xa9/e",
                             "p/\xe4\xb8\xad", "p/_",         "p/deep/er/f",
                             "p/mid/a",        "p/mid/K/1",   "p/mid/k/2",
                             "p/mid/k/0",      "p/mid/Y.txt", "p/mid/y.txt",
                             "p/mid/z/3",      "p/mid/z/4",   "p/zz",
                             "q/m/n1",         "q/m/n2",      "q/m/U/1",
                             "q/m/u/0",        "q/A/x",       "q/a/y",
                             "q/X.txt",        "q/x.txt",     "q/m/n",
                             "p-x/k",          "p-x/l",       "r/b/c/d",
                             "r/b-c",          "r/B0",        "r/\xc3\x89t\xc3\xa9/g"}) {
        WriteFile(t / file, "x");
    }
    Link("a", t / "p/alink");
    Link("b", t / "r/b2");
    SearchRoot root(t.string());
    for (USHORT kind : {USHORT{FILE_SYSTEM_ITEM_FILE}, USHORT{FILE_SYSTEM_ITEM_FOLDER}}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        FileSystemSearch search(&m_Log, root);
        search.SearchByName(1, u"/");
        search.SearchAllFolders(1, 1); // p, p-x, q and r: four walks
        if (kind == FILE_SYSTEM_ITEM_FILE) {
            search.SearchByPattern(kind, Pattern({""}), 8);
        } else {
            search.SearchAllFolders(kind, 8);
        }
        const SearchItemSet &items = search.Current().Items;
        SearchItemGather untold(1000);
        for (const FileSystemItem &item : items) {
            FileSystemItem copy = item;
            untold.Insert(std::move(copy));
        }
        // Gathered again in reverse: the untold gather must sort them.
        SearchItemGather reversed(1000);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            FileSystemItem copy = *it;
            reversed.Insert(std::move(copy));
        }
        const SearchItemSet expected = reversed.Take();
        EXPECT_GT(items.size(), 12u);
        ASSERT_EQ(items.size(), expected.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(N(items[i].Path.Text), N(expected[i].Path.Text)) << i;
        }
        EXPECT_EQ(untold.Take().size(), items.size());
    }
}

// Links naming an entry of their own folder are told apart there; every
// other kind resolves from the root. Both must give the kinds and the
// walk the root's resolution gives: a link to a neighbouring file or
// folder, to a neighbouring link (to a file, a folder inside, a folder
// outside), to a missing neighbour, to "." and "..", and a text with a
// colon (as a kernel object's reads) that names a neighbour after all.
TEST_F(FileSystemSearchTest, LinksToNeighboursKeepTheRootsResolution)
{
    const fs::path t = s_Temp->Path() / "near";
    WriteFile(t / "top/file.txt", "f");
    WriteFile(t / "top/dir/in.txt", "i");
    WriteFile(t / "top/x:y", "c");
    WriteFile(t / "away/secret.txt", "s");
    Link("file.txt", t / "top/tofile");
    Link("dir", t / "top/todir");
    Link("tofile", t / "top/tolink");
    Link("todir", t / "top/tolinkdir");
    Link("/away", t / "top/out");
    Link("out", t / "top/tolinkout");
    Link("missing", t / "top/gone");
    Link(".", t / "top/dot");
    Link("..", t / "top/dotdot");
    Link("x:y", t / "top/colon");
    Link("DIR", t / "top/twin"); // no such neighbour: case is not folded here
    SearchRoot root(t.string());

    // Each entry's kind as the listing tells it, against the root's status.
    FileSystemSearch sink(&m_Log, root);
    Directory top(u"/top", sink, root);
    ASSERT_GE(top.Fd(), 0);
    EnumeratorImpl listing(top, ENTRY_FILTER_BOTH);
    size_t links = 0;
    while (listing.Next()) {
        struct stat status {};
        const std::string path = "/top/" + std::string(listing.CurrentNarrowName());
        const int error = root.Stat(path, &status);
        ASSERT_TRUE(error == 0 || error == ENOENT) << path << " " << error;
        EXPECT_EQ(listing.CurrentIsFolder(), error == 0 && S_ISDIR(status.st_mode)) << path;
        links += listing.CurrentIsLink() ? 1 : 0;
    }
    EXPECT_EQ(links, 11u);

    FileSystemSearch files(&m_Log, root);
    files.SearchByName(1, u"/top");
    files.SearchByPattern(2, Pattern({""}), 3);
    EXPECT_EQ(
        Paths(files.Collect()),
        (std::set<std::string>{"/top/file.txt", "/top/x:y", "/top/dir/in.txt", "/top/tofile", "/top/tolink",
                               "/top/todir/in.txt", "/top/tolinkdir/in.txt", "/top/gone", "/top/colon", "/top/twin"}));
    EXPECT_EQ(files.Current().Complete, 1);
    FileSystemSearch folders(&m_Log, root);
    folders.SearchByName(1, u"/top");
    folders.SearchAllFolders(1, 3);
    EXPECT_EQ(Paths(folders.Collect()), (std::set<std::string>{"/top/dir", "/top/todir", "/top/tolinkdir", "/top/out",
                                                               "/top/tolinkout", "/top/dot", "/top/dotdot"}));
    EXPECT_EQ(folders.Current().Complete, 1);
    EXPECT_TRUE(m_Log.Text().empty()) << N(m_Log.Text());
}

// A step's items come out in item order, each equal run as its first
// gathered item, whether equal ones are dropped at the sort or (from the
// cap on) as they come: the reference is a stable sort by the items' own
// order with the later equal ones left out.
TEST(SearchItemGatherTest, TakeGivesItemOrderKeepingTheFirstOfEqualItems)
{
    struct Raw {
        USHORT Type;
        std::u16string Path;
        ULONG Ext; // 0: none
    };
    const std::vector<Raw> raws = {
        {2, u"/data/b.txt", 0},
        {2, u"/data/B.TXT", 0},
        {2, u"/data/a.txt", 0},
        {1, u"/data", 0},
        {2, u"/data/sub/c.txt", 0},
        {2, u"/data/sub-c.txt", 0},
        {2, u"/data/sub", 0},
        {2, u"/data/a.txt", 7},
        {2, u"/DATA/A.TXT", 0},
        {2, u"/data/\u00e9t\u00e9", 0},
        {2, u"/data/\u00c9t\u00e9", 0},
        {2, u"/data/z", 0},
        {2, u"/data/\u4e2d", 0},
        {2, u"/data/[x]", 0},
        {2, u"/data/_x", 0},
        {2, u"/data/a.txt", 7},
        {2, u"/data/a_very_long_shared_prefix_name_0001", 0},
        {2, u"/data/a_very_long_shared_prefix_name_0000", 0},
        {2, u"/data/A_VERY_LONG_SHARED_PREFIX_NAME_0001", 0},
        {2, u"/data/a_very_long_shared_prefix_name_000", 0},
    };
    auto make = [](const Raw &raw) {
        FileSystemItem item;
        item.Type = raw.Type;
        item.Path.Text.assign(raw.Path.begin(), raw.Path.end());
        if (raw.Ext != 0) {
            item.Ext[0] = raw.Ext;
        }
        return item;
    };
    // The expected order: items by their order, the first of equals kept.
    std::vector<std::pair<FileSystemItem, size_t>> expected;
    for (size_t i = 0; i < raws.size(); ++i) {
        expected.emplace_back(make(raws[i]), i);
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<size_t> keptIndex;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i == 0 || !(expected[i].first == expected[i - 1].first)) {
            keptIndex.push_back(expected[i].second);
        }
    }
    for (size_t hashFrom : {size_t{1000}, size_t{5}, size_t{1}}) {
        SCOPED_TRACE(hashFrom);
        SearchItemGather gather(hashFrom);
        for (const Raw &raw : raws) {
            gather.Insert(make(raw));
        }
        SearchItemSet items = gather.Take();
        ASSERT_EQ(items.size(), keptIndex.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const Raw &raw = raws[keptIndex[i]];
            // The kept copy is the first gathered: its own path spelling.
            EXPECT_EQ(std::u16string(items[i].Path.Text.begin(), items[i].Path.Text.end()), raw.Path) << i;
            EXPECT_EQ(items[i].Type, raw.Type) << i;
            EXPECT_EQ(items[i].Ext.count(0), raw.Ext != 0 ? 1u : 0u) << i;
        }
        EXPECT_EQ(gather.Size(), 0u);
    }
}

// Walks gather a few rising runs of items (a folder's ASCII-case twins
// interleave), with equal items among them; in any number of runs, with
// or without differing extensions, the gather gives the stable sort's
// order with the first of equal items kept, as the reference.
TEST(SearchItemGatherTest, RisingRunsTakeTheSortsOrder)
{
    std::mt19937 random(8711);
    const char16_t *stems[] = {u"a",   u"A",      u"b",      u"a-b",   u"a/b", u"A/B",
                               u"a/c", u"\u00e9", u"\u00c9", u"z/y/x", u"Z/Y"};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const size_t runs = 1 + random() % (round % 3 == 0 ? 90 : 4);
        const bool exts = round % 5 == 0;
        std::vector<FileSystemItem> items;
        for (size_t r = 0; r < runs; ++r) {
            std::vector<FileSystemItem> run;
            const size_t length = 1 + random() % 30;
            for (size_t k = 0; k < length; ++k) {
                FileSystemItem item;
                item.Type = 2;
                item.Path.Text = u"/t/";
                item.Path.Text += stems[random() % (sizeof(stems) / sizeof(stems[0]))];
                item.Path.Text += u"/" + std::u16string(1, static_cast<char16_t>(u'a' + random() % 6));
                if (exts && random() % 4 == 0) {
                    item.Ext[0] = 1 + random() % 2;
                }
                run.push_back(std::move(item));
            }
            std::stable_sort(run.begin(), run.end());
            for (FileSystemItem &item : run) {
                items.push_back(std::move(item));
            }
        }
        std::vector<std::pair<FileSystemItem, size_t>> expected;
        for (size_t i = 0; i < items.size(); ++i) {
            expected.emplace_back(items[i], i);
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<size_t> kept;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (i == 0 || !(expected[i].first == expected[i - 1].first)) {
                kept.push_back(expected[i].second);
            }
        }
        SearchItemGather gather(1000);
        for (const FileSystemItem &item : items) {
            FileSystemItem copy = item;
            gather.Insert(std::move(copy));
        }
        SearchItemSet taken = gather.Take();
        ASSERT_EQ(taken.size(), kept.size());
        for (size_t i = 0; i < taken.size(); ++i) {
            ASSERT_EQ(N(taken[i].Path.Text), N(items[kept[i]].Path.Text)) << i;
            ASSERT_EQ(taken[i].Ext, items[kept[i]].Ext) << i;
        }
    }
}

// One rising run with equal items (ASCII-case twins, repeats) in groups at
// its start, middle and end: the first of each group is kept, its own
// spelling; a group whose extensions differ takes the sort's order.
TEST(SearchItemGatherTest, OneRunKeepsTheFirstOfEachEqualGroup)
{
    struct Case {
        const char *Name;
        std::vector<std::pair<const char16_t *, ULONG>> Gathered; // path, extension (0: none)
        std::vector<std::pair<const char16_t *, ULONG>> Taken;
    };
    const std::vector<Case> cases = {
        {"no equal items", {{u"/t/a", 0}, {u"/t/b", 0}, {u"/t/c", 0}}, {{u"/t/a", 0}, {u"/t/b", 0}, {u"/t/c", 0}}},
        {"pair at the start", {{u"/t/a", 0}, {u"/t/A", 0}, {u"/t/b", 0}}, {{u"/t/a", 0}, {u"/t/b", 0}}},
        {"pair at the end", {{u"/t/a", 0}, {u"/t/B", 0}, {u"/t/b", 0}}, {{u"/t/a", 0}, {u"/t/B", 0}}},
        {"triple in the middle",
         {{u"/t/a", 0}, {u"/t/X", 0}, {u"/t/x", 0}, {u"/t/X", 0}, {u"/t/z", 0}},
         {{u"/t/a", 0}, {u"/t/X", 0}, {u"/t/z", 0}}},
        {"groups side by side",
         {{u"/t/a", 0}, {u"/t/A", 0}, {u"/t/b", 0}, {u"/t/B", 0}, {u"/t/b", 0}, {u"/t/c", 0}, {u"/t/C", 0}},
         {{u"/t/a", 0}, {u"/t/b", 0}, {u"/t/c", 0}}},
        {"whole run equal", {{u"/t/q", 0}, {u"/t/Q", 0}, {u"/t/q", 0}}, {{u"/t/q", 0}}},
        {"extensions differ in a group",
         {{u"/t/a", 0}, {u"/t/m", 2}, {u"/t/M", 1}, {u"/t/m", 2}, {u"/t/z", 0}},
         {{u"/t/a", 0}, {u"/t/M", 1}, {u"/t/m", 2}, {u"/t/z", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SearchItemGather gather(1000);
        for (const auto &[path, ext] : c.Gathered) {
            FileSystemItem item;
            item.Type = 2;
            item.Path.Text = path;
            if (ext != 0) {
                item.Ext[0] = ext;
            }
            gather.Insert(std::move(item));
        }
        SearchItemSet taken = gather.Take();
        ASSERT_EQ(taken.size(), c.Taken.size());
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(N(taken[i].Path.Text), N(VciWString(c.Taken[i].first))) << i;
            EXPECT_EQ(taken[i].Ext.empty() ? 0u : taken[i].Ext.at(0), c.Taken[i].second) << i;
        }
    }
}

} // namespace
} // namespace VCI
