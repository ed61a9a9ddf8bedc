#define QV_TRACE_FACILITY 13
#include "response/tasks/seccomp_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/klog.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "runtime/base/trace.h"

namespace {

constexpr ULONG kSyscallNumberOffset = 0;
constexpr ULONG kArchOffset = 4;
constexpr ULONG kArgumentOffset = 16;
constexpr ULONG kEacces = 13;
constexpr ULONG kEperm = 1;
constexpr ULONG kEnosys = 38;
constexpr int kSyslogActionReadAll = 3;
constexpr char kAuditLog[] = "/var/log/audit/audit.log";
constexpr char kAuditPidFile[] = "/var/run/auditd.pid";

constexpr USHORT kJumpAlways = 0x05;       // BPF_JMP | BPF_JA
constexpr USHORT kJumpGreaterEqual = 0x35; // BPF_JMP | BPF_JGE | BPF_K
// Numbers below this get an answer each; those from here up share one. The
// kernel works out an answer for every entry of its own table, which holds
// about a thousand numbers, not only the ones x86-64 uses.
constexpr ULONG kIndexedNumbers = 512;
constexpr ULONG64 kLeftToProgram = ~0ull;
// CheckArchX86_64's instructions.
constexpr USHORT kArchCheckLength = 6;

// The answer of the program for a call of number nr on x86-64 whatever its
// arguments, or kLeftToProgram when an argument is read on the way.
ULONG64 ConstantAnswer(const sock_filter *program, ULONG count, ULONG nr)
{
    ULONG a = 0;
    for (ULONG pc = 0; pc < count; ++pc) {
        const sock_filter &in = program[pc];
        switch (in.code) {
        case SECCOMP_OP_LOAD_WORD:
            if (in.k == kSyscallNumberOffset) {
                a = nr;
            } else if (in.k == kArchOffset) {
                a = SECCOMP_ARCH_X86_64;
            } else {
                return kLeftToProgram;
            }
            break;
        case SECCOMP_OP_JUMP_EQUAL:
            pc += a == in.k ? in.jt : in.jf;
            break;
        case SECCOMP_OP_JUMP_SET:
            pc += (a & in.k) != 0 ? in.jt : in.jf;
            break;
        case SECCOMP_OP_RETURN:
            return in.k;
        default:
            return kLeftToProgram;
        }
    }
    return kLeftToProgram;
}

// The answer of the program, behind its architecture check and with the
// number loaded, for every number from first up: when no comparison on the
// way tells those numbers apart, else kLeftToProgram.
ULONG64 AnswerFromNumberUp(const sock_filter *program, ULONG count, ULONG first)
{
    ULONG a = first;
    bool holdsNumber = true;
    for (ULONG pc = kArchCheckLength; pc < count; ++pc) {
        const sock_filter &in = program[pc];
        switch (in.code) {
        case SECCOMP_OP_LOAD_WORD:
            if (in.k == kSyscallNumberOffset) {
                a = first;
                holdsNumber = true;
            } else if (in.k == kArchOffset) {
                a = SECCOMP_ARCH_X86_64;
                holdsNumber = false;
            } else {
                return kLeftToProgram;
            }
            break;
        case SECCOMP_OP_JUMP_EQUAL:
            if (holdsNumber && in.k >= first) {
                return kLeftToProgram;
            }
            pc += a == in.k ? in.jt : in.jf;
            break;
        case SECCOMP_OP_JUMP_SET:
            if (holdsNumber) {
                return kLeftToProgram;
            }
            pc += (a & in.k) != 0 ? in.jt : in.jf;
            break;
        case SECCOMP_OP_RETURN:
            return in.k;
        default:
            return kLeftToProgram;
        }
    }
    return kLeftToProgram;
}

// Numbers from First up to the next range's First share one answer.
struct NumberRange {
    ULONG First;
    ULONG64 Answer;
};

// Instructions of the search over ranges [lo, hi): a leaf is one return or
// jump; a node one comparison, plus a long jump when its upper half starts
// beyond a comparison's reach.
ULONG SearchLength(ULONG lo, ULONG hi)
{
    if (hi - lo == 1) {
        return 1;
    }
    const ULONG mid = (lo + hi) / 2;
    const ULONG lower = SearchLength(lo, mid);
    return 1 + (lower > 255 ? 1 : 0) + lower + SearchLength(mid, hi);
}

// Writes the search at out[at...]; a leaf left to the program jumps to body.
void EmitSearch(const NumberRange *ranges, ULONG lo, ULONG hi, sock_filter *out, ULONG at, ULONG body)
{
    if (hi - lo == 1) {
        if (ranges[lo].Answer == kLeftToProgram) {
            out[at] = sock_filter{kJumpAlways, 0, 0, body - (at + 1)};
        } else {
            out[at] = sock_filter{SECCOMP_OP_RETURN, 0, 0, static_cast<ULONG>(ranges[lo].Answer)};
        }
        return;
    }
    const ULONG mid = (lo + hi) / 2;
    const ULONG lower = SearchLength(lo, mid);
    if (lower > 255) {
        out[at] = sock_filter{kJumpGreaterEqual, 0, 1, ranges[mid].First};
        out[at + 1] = sock_filter{kJumpAlways, 0, 0, lower};
        EmitSearch(ranges, lo, mid, out, at + 2, body);
        EmitSearch(ranges, mid, hi, out, at + 2 + lower, body);
    } else {
        out[at] = sock_filter{kJumpGreaterEqual, static_cast<UCHAR>(lower), 0, ranges[mid].First};
        EmitSearch(ranges, lo, mid, out, at + 1, body);
        EmitSearch(ranges, mid, hi, out, at + 1 + lower, body);
    }
}

// What the accumulator holds while a call of one number is followed.
enum class Held : UCHAR { Number, Arch, Argument };

// The instructions behind the program's own check that the calls the index
// sends on can reach, any argument taking either side of a comparison, and
// the sides of each comparison that are taken. False on an instruction or a
// jump target the walk does not know; the program is then kept whole.
struct Reach {
    bool Reached[SECCOMP_FILTER_CAPACITY];
    bool TakenTrue[SECCOMP_FILTER_CAPACITY];
    bool TakenFalse[SECCOMP_FILTER_CAPACITY];
    // What the accumulator holds on entering, one bit per Held.
    UCHAR Entered[SECCOMP_FILTER_CAPACITY];
    // The walk of one number: three states per instruction at most, each
    // entered once.
    struct State {
        USHORT Pc;
        Held A;
    } Pending[SECCOMP_FILTER_CAPACITY * 3];
    UCHAR Seen[SECCOMP_FILTER_CAPACITY];
};

bool MarkReachable(const sock_filter *program, ULONG count, ULONG nr, Reach *reach)
{
    Reach::State *const pending = reach->Pending;
    UCHAR *const seen = reach->Seen;
    memset(seen, 0, count);
    ULONG top = 0;
    auto push = [&](ULONG pc, Held a) {
        if (pc >= count) {
            return false;
        }
        const UCHAR bit = static_cast<UCHAR>(1u << static_cast<UCHAR>(a));
        if ((seen[pc] & bit) == 0) {
            seen[pc] |= bit;
            pending[top++] = Reach::State{static_cast<USHORT>(pc), a};
        }
        return true;
    };
    if (!push(kArchCheckLength, Held::Number)) {
        return false;
    }
    while (top != 0) {
        const Reach::State state = pending[--top];
        const sock_filter &in = program[state.Pc];
        reach->Reached[state.Pc] = true;
        reach->Entered[state.Pc] |= static_cast<UCHAR>(1u << static_cast<UCHAR>(state.A));
        switch (in.code) {
        case SECCOMP_OP_LOAD_WORD: {
            const Held a = in.k == kSyscallNumberOffset ? Held::Number
                           : in.k == kArchOffset        ? Held::Arch
                                                        : Held::Argument;
            if (!push(state.Pc + 1u, a)) {
                return false;
            }
            break;
        }
        case SECCOMP_OP_JUMP_EQUAL:
        case SECCOMP_OP_JUMP_SET: {
            bool canTrue = true;
            bool canFalse = true;
            if (state.A != Held::Argument) {
                const ULONG a = state.A == Held::Number ? nr : SECCOMP_ARCH_X86_64;
                const bool result = in.code == SECCOMP_OP_JUMP_EQUAL ? a == in.k : (a & in.k) != 0;
                canTrue = result;
                canFalse = !result;
            }
            if (canTrue) {
                reach->TakenTrue[state.Pc] = true;
                if (!push(state.Pc + 1u + in.jt, state.A)) {
                    return false;
                }
            }
            if (canFalse) {
                reach->TakenFalse[state.Pc] = true;
                if (!push(state.Pc + 1u + in.jf, state.A)) {
                    return false;
                }
            }
            break;
        }
        case SECCOMP_OP_RETURN:
            break;
        default:
            return false;
        }
    }
    return true;
}

// Moves the instructions that still do something to the start of program,
// in their order, with their jumps mended, and gives their count. Left out:
// what no call reaches; a load of what every call reaching it holds already;
// a comparison that every call leaves on the same side, when nothing kept
// lies between it and that side. A side never taken goes where the other
// one does.
ULONG KeepReached(sock_filter *program, ULONG count, const Reach &reach)
{
    constexpr UCHAR number = 1u << static_cast<UCHAR>(Held::Number);
    constexpr UCHAR arch = 1u << static_cast<UCHAR>(Held::Arch);
    bool keep[SECCOMP_FILTER_CAPACITY];
    // Jumps go forward only, so each choice rests on ones made already.
    ULONG nextKept = count;
    for (ULONG pc = count; pc-- != 0;) {
        const sock_filter &in = program[pc];
        bool kept = reach.Reached[pc];
        if (kept && in.code == SECCOMP_OP_LOAD_WORD) {
            kept = !(in.k == kSyscallNumberOffset && reach.Entered[pc] == number) &&
                   !(in.k == kArchOffset && reach.Entered[pc] == arch);
        } else if (kept && reach.TakenTrue[pc] != reach.TakenFalse[pc]) {
            const ULONG side = pc + 1 + (reach.TakenTrue[pc] ? in.jt : in.jf);
            kept = nextKept < side;
        }
        keep[pc] = kept;
        nextKept = kept ? pc : nextKept;
    }
    // An instruction left out stands for the next one kept.
    USHORT position[SECCOMP_FILTER_CAPACITY];
    ULONG kept = 0;
    for (ULONG pc = 0; pc < count; ++pc) {
        position[pc] = static_cast<USHORT>(kept);
        kept += keep[pc] ? 1 : 0;
    }
    // Each instruction moves down or stays, so the ones still to be read
    // are not yet written over.
    for (ULONG pc = 0; pc < count; ++pc) {
        if (!keep[pc]) {
            continue;
        }
        sock_filter in = program[pc];
        if (in.code == SECCOMP_OP_JUMP_EQUAL || in.code == SECCOMP_OP_JUMP_SET) {
            ULONG whenTrue = pc + 1 + in.jt;
            ULONG whenFalse = pc + 1 + in.jf;
            if (!reach.TakenTrue[pc]) {
                whenTrue = whenFalse;
            } else if (!reach.TakenFalse[pc]) {
                whenFalse = whenTrue;
            }
            in.jt = static_cast<UCHAR>(position[whenTrue] - position[pc] - 1);
            in.jf = static_cast<UCHAR>(position[whenFalse] - position[pc] - 1);
        }
        program[position[pc]] = in;
    }
    return kept;
}

} // namespace

bool SeccompFilter::IndexByNumber()
{
    const sock_filter check[kArchCheckLength] = {
        {SECCOMP_OP_LOAD_WORD, 0, 0, kArchOffset},
        {SECCOMP_OP_JUMP_EQUAL, 1, 0, SECCOMP_ARCH_X86_64},
        {SECCOMP_OP_RETURN, 0, 0, SECCOMP_RETURN_KILL_PROCESS},
        {SECCOMP_OP_LOAD_WORD, 0, 0, kSyscallNumberOffset},
        {SECCOMP_OP_JUMP_SET, 0, 1, SECCOMP_X32_SYSCALL_BIT},
        {SECCOMP_OP_RETURN, 0, 0, SECCOMP_RETURN_KILL_PROCESS},
    };
    if (m_Count <= kArchCheckLength || memcmp(m_Instructions, check, sizeof(check)) != 0) {
        return false;
    }
    NumberRange ranges[kIndexedNumbers + 1];
    ULONG count = 0;
    for (ULONG nr = 0; nr <= kIndexedNumbers; ++nr) {
        const ULONG64 answer = nr < kIndexedNumbers ? ConstantAnswer(m_Instructions, m_Count, nr)
                                                    : AnswerFromNumberUp(m_Instructions, m_Count, nr);
        if (count == 0 || ranges[count - 1].Answer != answer) {
            ranges[count++] = NumberRange{nr, answer};
        }
    }
    const ULONG length = SearchLength(0, count);
    if (m_Count + kArchCheckLength + length > SECCOMP_FILTER_CAPACITY) {
        return false;
    }
    // The program behind the search is reached only by the numbers whose
    // answer depends on arguments: what no such call reaches, its own check
    // included, is left out, as the kernel compiles every instruction kept.
    // When the numbers from the last indexed one up go on to the program,
    // it stays whole.
    auto reach = std::make_unique<Reach>(); // zeroed
    bool prune = ranges[count - 1].Answer != kLeftToProgram;
    for (ULONG i = 0; prune && i < count; ++i) {
        if (ranges[i].Answer != kLeftToProgram) {
            continue;
        }
        const ULONG last = i + 1 < count ? ranges[i + 1].First : kIndexedNumbers;
        for (ULONG nr = ranges[i].First; prune && nr < last; ++nr) {
            prune = MarkReachable(m_Instructions, m_Count, nr, reach.get());
        }
    }
    ULONG body = m_Count;
    ULONG entry = kArchCheckLength;
    if (prune) {
        body = KeepReached(m_Instructions, m_Count, *reach);
        entry = 0;
    }
    // The program moves up behind the search, so a jump to it lands at its
    // entry with the number loaded; the check goes in front again, as the
    // kept instructions may have been moved over it.
    memmove(m_Instructions + kArchCheckLength + length, m_Instructions, body * sizeof(sock_filter));
    memcpy(m_Instructions, check, sizeof(check));
    EmitSearch(ranges, 0, count, m_Instructions, kArchCheckLength, kArchCheckLength + length + entry);
    m_Count = static_cast<USHORT>(body + length + kArchCheckLength);
    return true;
}

// One condition on an argument: its value, and optionally a value that a
// second argument must then have.
struct SeccompFilter::ArgumentCase {
    ULONG Value;
    int SecondArgument; // -1: none
    ULONG SecondValue;
};

void SeccompFilter::Reset() { memset(this, 0, sizeof(*this)); }

void SeccompFilter::Release() {}

void SeccompFilter::Append(USHORT code, UCHAR jt, UCHAR jf, ULONG k)
{
    m_Instructions[m_Count] = sock_filter{code, jt, jf, k};
    ++m_Count;
}

void SeccompFilter::LoadSyscallNumber() { Append(SECCOMP_OP_LOAD_WORD, 0, 0, kSyscallNumberOffset); }
void SeccompFilter::LoadArch() { Append(SECCOMP_OP_LOAD_WORD, 0, 0, kArchOffset); }
void SeccompFilter::LoadSyscallArg(ULONG n) { Append(SECCOMP_OP_LOAD_WORD, 0, 0, kArgumentOffset + 8 * n); }

void SeccompFilter::AllowSyscall(ULONG nr)
{
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 1, nr);
    AppendReturnAllow();
}

void SeccompFilter::DenySyscallWithErrno(ULONG nr, ULONG error)
{
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 1, nr);
    AppendReturnErrno(error);
}

void SeccompFilter::AllowSyscalls(const ULONG *list, ULONG count)
{
    if (count == 0) {
        return;
    }
    LoadSyscallNumber();
    for (ULONG i = 0; i < count; ++i) {
        AllowSyscall(list[i]);
    }
}

void SeccompFilter::AppendReturnAllow() { Append(SECCOMP_OP_RETURN, 0, 0, SECCOMP_RETURN_ALLOW); }
void SeccompFilter::AppendReturnErrno(ULONG error) { Append(SECCOMP_OP_RETURN, 0, 0, SECCOMP_RETURN_ERRNO | error); }
void SeccompFilter::AppendKillProcess() { Append(SECCOMP_OP_RETURN, 0, 0, SECCOMP_RETURN_KILL_PROCESS); }

void SeccompFilter::CheckArchX86_64()
{
    LoadArch();
    Append(SECCOMP_OP_JUMP_EQUAL, 1, 0, SECCOMP_ARCH_X86_64);
    AppendKillProcess();
    // x32 numbers pass the architecture check but reach other entry points.
    LoadSyscallNumber();
    Append(SECCOMP_OP_JUMP_SET, 0, 1, SECCOMP_X32_SYSCALL_BIT);
    AppendKillProcess();
}

void SeccompFilter::AllowList(const ULONG *list, ULONG count)
{
    LoadSyscallNumber();
    for (ULONG i = 0; i < count; ++i) {
        AllowSyscall(list[i]);
    }
}

// nr allowed when the argument equals one of the cases. The block ends by
// loading the number again: both a call of another number and a call whose
// arguments fit no case reach that load.
void SeccompFilter::AllowWhenArgument(ULONG nr, ULONG argument, const ArgumentCase *cases, ULONG count)
{
    const USHORT start = m_Count;
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 0, nr);
    LoadSyscallArg(argument);
    USHORT pending[16];
    ULONG pendingCount = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (cases[i].SecondArgument < 0) {
            Append(SECCOMP_OP_JUMP_EQUAL, 0, 1, cases[i].Value);
            AppendReturnAllow();
        } else {
            Append(SECCOMP_OP_JUMP_EQUAL, 0, 3, cases[i].Value);
            LoadSyscallArg(static_cast<ULONG>(cases[i].SecondArgument));
            pending[pendingCount++] = m_Count;
            Append(SECCOMP_OP_JUMP_EQUAL, 0, 0, cases[i].SecondValue);
            AppendReturnAllow();
        }
    }
    const USHORT end = m_Count;
    m_Instructions[start].jf = static_cast<UCHAR>(end - start - 1);
    for (ULONG i = 0; i < pendingCount; ++i) {
        m_Instructions[pending[i]].jf = static_cast<UCHAR>(end - pending[i] - 1);
    }
    LoadSyscallNumber();
}

void SeccompFilter::AllowWhenArgumentHasBit(ULONG nr, ULONG argument, ULONG mask)
{
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 3, nr);
    LoadSyscallArg(argument);
    Append(SECCOMP_OP_JUMP_SET, 0, 1, mask);
    AppendReturnAllow();
    LoadSyscallNumber();
}

// nr fails with error when the argument has a bit of mask, else is allowed;
// both ends return, so the number stays loaded for what follows.
void SeccompFilter::DenyWriteAccess(ULONG nr, ULONG argument, ULONG mask, ULONG error)
{
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 4, nr);
    LoadSyscallArg(argument);
    Append(SECCOMP_OP_JUMP_SET, 0, 1, mask);
    AppendReturnErrno(error);
    AppendReturnAllow();
}

void SeccompFilter::AllowAccess()
{
    LoadSyscallNumber();
    DenyWriteAccess(269, 2, 0x2, kEacces);
    DenyWriteAccess(439, 2, 0x2, kEacces);
    DenyWriteAccess(21, 1, 0x2, kEacces);
}

void SeccompFilter::AllowClose()
{
    const ULONG list[] = {3};
    AllowList(list, 1);
}

void SeccompFilter::AllowProcessStartup()
{
    const ULONG list[] = {59, 322, 12, 218, 273, 202};
    AllowList(list, sizeof(list) / sizeof(list[0]));
    const ArgumentCase cases[] = {{0x1002, -1, 0}, {0x3001, -1, 0}};
    AllowWhenArgument(158, 0, cases, 2);
}

void SeccompFilter::AllowExit()
{
    const ULONG list[] = {60, 231};
    AllowList(list, 2);
}

void SeccompFilter::AllowFadvise()
{
    const ULONG list[] = {221};
    AllowList(list, 1);
}

void SeccompFilter::AllowFlock()
{
    LoadSyscallNumber();
    AllowWhenArgumentHasBit(73, 1, 0x9);
}

void SeccompFilter::AllowGetIds()
{
    const ULONG list[] = {102, 107, 118, 104, 108, 120, 115};
    AllowList(list, sizeof(list) / sizeof(list[0]));
}

void SeccompFilter::AllowGetcwd()
{
    const ULONG list[] = {79};
    AllowList(list, 1);
}

void SeccompFilter::AllowGetPids()
{
    const ULONG list[] = {39, 110, 186};
    AllowList(list, 3);
}

void SeccompFilter::AllowGetrandom()
{
    const ULONG list[] = {318};
    AllowList(list, 1);
}

void SeccompFilter::AllowGetRlimit()
{
    const ULONG list[] = {97};
    AllowList(list, 1);
    // prlimit64 only as a query: the new-limit pointer is null. Its high
    // word is checked too, or a pointer whose low word is 0 would pass.
    const ArgumentCase cases[] = {{0, -1, 0}};
    const USHORT start = m_Count;
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 0, 302);
    LoadSyscallArg(2);
    const USHORT low = m_Count;
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 0, cases[0].Value);
    Append(SECCOMP_OP_LOAD_WORD, 0, 0, kArgumentOffset + 8 * 2 + 4);
    const USHORT high = m_Count;
    Append(SECCOMP_OP_JUMP_EQUAL, 0, 0, 0);
    AppendReturnAllow();
    const USHORT end = m_Count;
    m_Instructions[start].jf = static_cast<UCHAR>(end - start - 1);
    m_Instructions[low].jf = static_cast<UCHAR>(end - low - 1);
    m_Instructions[high].jf = static_cast<UCHAR>(end - high - 1);
    LoadSyscallNumber();
}

void SeccompFilter::AllowSetRlimitNofile()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{7, -1, 0}};
    AllowWhenArgument(160, 0, cases, 1);
    AllowWhenArgument(302, 1, cases, 1);
}

void SeccompFilter::AllowSetRlimitNproc()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{6, -1, 0}};
    AllowWhenArgument(160, 0, cases, 1);
    AllowWhenArgument(302, 1, cases, 1);
}

void SeccompFilter::AllowSignalHandling()
{
    const ULONG list[] = {13, 15, 14, 131};
    AllowList(list, 4);
}

void SeccompFilter::AllowIoctlTcgets()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{0x5401, -1, 0}};
    AllowWhenArgument(16, 1, cases, 1);
}

void SeccompFilter::AllowPipe()
{
    const ULONG list[] = {293, 22};
    AllowList(list, 2);
}

void SeccompFilter::AllowMemfdSeals()
{
    const ULONG list[] = {319};
    AllowList(list, 1);
    const ArgumentCase cases[] = {{1033, -1, 0}, {1034, -1, 0}};
    AllowWhenArgument(72, 1, cases, 2);
}

void SeccompFilter::AllowMemoryMapping()
{
    const ULONG list[] = {9, 25, 11, 10};
    AllowList(list, 4);
}

void SeccompFilter::AllowPrctlPdeathsig()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{1, -1, 0}};
    AllowWhenArgument(157, 0, cases, 1);
}

void SeccompFilter::AllowPoll()
{
    const ULONG list[] = {271, 7};
    AllowList(list, 2);
}

void SeccompFilter::AllowRead()
{
    // preadv2 (327) is what a reader with per-call flags uses for preadv.
    const ULONG list[] = {0, 19, 295, 17, 327};
    AllowList(list, sizeof(list) / sizeof(list[0]));
}

void SeccompFilter::AllowGetdents()
{
    const ULONG list[] = {217, 78};
    AllowList(list, 2);
}

void SeccompFilter::AllowReadlink()
{
    const ULONG list[] = {267, 89};
    AllowList(list, 2);
}

void SeccompFilter::AllowOpenReadOnly()
{
    const ULONG list[] = {95};
    AllowList(list, 1);
    // O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND.
    DenyWriteAccess(257, 2, 0x643, kEacces);
    DenyWriteAccess(2, 1, 0x643, kEacces);
    // openat2 keeps its flags in memory a filter cannot read: "not
    // implemented" sends its callers back to openat, whose flags are checked.
    DenySyscallWithErrno(437, kEnosys);
}

void SeccompFilter::AllowLseek()
{
    const ULONG list[] = {8};
    AllowList(list, 1);
}

void SeccompFilter::AllowRseq()
{
    const ULONG list[] = {334};
    AllowList(list, 1);
}

void SeccompFilter::AllowStat()
{
    const ULONG list[] = {5, 138, 262, 137, 6, 4, 332};
    AllowList(list, sizeof(list) / sizeof(list[0]));
}

void SeccompFilter::AllowPersonalityQuery()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{0xFFFFFFFF, -1, 0}};
    AllowWhenArgument(135, 0, cases, 1);
}

void SeccompFilter::AllowUnameSysinfo()
{
    const ULONG list[] = {99, 63};
    AllowList(list, 2);
}

void SeccompFilter::AllowTime()
{
    const ULONG list[] = {96, 228, 201};
    AllowList(list, 3);
}

void SeccompFilter::AllowWrite()
{
    const ULONG list[] = {1, 20, 296, 18, 328}; // pwritev2 beside pwritev
    AllowList(list, sizeof(list) / sizeof(list[0]));
}

void SeccompFilter::DenySocket()
{
    LoadSyscallNumber();
    DenySyscallWithErrno(41, kEperm);
}

void SeccompFilter::DenyChown()
{
    LoadSyscallNumber();
    DenySyscallWithErrno(93, kEperm);
    DenySyscallWithErrno(94, kEperm);
    DenySyscallWithErrno(92, kEperm);
    // fchownat (260) is what chown(1) and glibc's chown use today.
    DenySyscallWithErrno(260, kEperm);
}

void SeccompFilter::DenyChroot()
{
    LoadSyscallNumber();
    DenySyscallWithErrno(161, kEperm);
}

void SeccompFilter::AllowFcntl()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{1, -1, 0}, {2, -1, 0}, {3, -1, 0},    {4, -1, 0},    {5, -1, 0},
                                  {6, -1, 0}, {7, -1, 0}, {1030, -1, 0}, {1031, -1, 0}, {1032, -1, 0}};
    AllowWhenArgument(72, 1, cases, sizeof(cases) / sizeof(cases[0]));
}

void SeccompFilter::AllowFcntlExtended()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{1, -1, 0}, {2, -1, 0}, {0, -1, 0},    {3, -1, 0},    {4, -1, 0},    {5, -1, 0},
                                  {6, -1, 0}, {7, -1, 0}, {1030, -1, 0}, {1031, -1, 0}, {1032, -1, 0}, {36, -1, 0}};
    AllowWhenArgument(72, 1, cases, sizeof(cases) / sizeof(cases[0]));
}

void SeccompFilter::AllowPrctlQueries()
{
    LoadSyscallNumber();
    const ArgumentCase cases[] = {{23, -1, 0}, {27, -1, 0}, {39, -1, 0}, {47, 1, 1}, {0x53564D41, 1, 0}};
    AllowWhenArgument(157, 0, cases, sizeof(cases) / sizeof(cases[0]));
}

void SeccompFilter::AllowPrctlProcessSetup()
{
    LoadSyscallNumber();
    // No PR_SET_MM (35): it rewrites the process's memory map bounds, its
    // exe link and auxiliary vector.
    const ArgumentCase cases[] = {{23, -1, 0}, {15, -1, 0}, {8, -1, 0}, {0x53564D41, 1, 0}};
    AllowWhenArgument(157, 0, cases, sizeof(cases) / sizeof(cases[0]));
}

void SeccompFilter::AllowRmdir()
{
    const ULONG list[] = {84};
    AllowList(list, 1);
    // unlinkat removes files too; only its directory form is a rmdir.
    const ArgumentCase cases[] = {{0x200, -1, 0}};
    AllowWhenArgument(263, 2, cases, 1);
}

// --- seccomp-kill lookup --------------------------------------------------

ssize_t ReadAuditLogTail(char *buffer, size_t size)
{
    const int fd = open(kAuditLog, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error opening audit log: %!ERRNO!", errno);
        return -1;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error seeking to end of audit log: %!ERRNO!", errno);
        close(fd);
        return -1;
    }
    const off_t start = end > static_cast<off_t>(size) ? end - static_cast<off_t>(size) : 0;
    if (lseek(fd, start, SEEK_SET) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error seeking to position of audit log: %!ERRNO!", errno);
        close(fd);
        return -1;
    }
    const ssize_t count = read(fd, buffer, size);
    if (count < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading audit log: %!ERRNO!", errno);
    }
    close(fd);
    return count;
}

ssize_t ReadKernelOrAuditLog(char *buffer, size_t size)
{
    if (access(kAuditPidFile, F_OK) == 0) {
        return ReadAuditLogTail(buffer, size);
    }
    const int count = klogctl(kSyslogActionReadAll, buffer, static_cast<int>(size));
    if (count < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading kernel log: %!ERRNO!", errno);
        return -1;
    }
    return static_cast<size_t>(count) < size ? count : static_cast<ssize_t>(size);
}

size_t KeepSeccompViolationLines(char *text, size_t length, const char *pattern)
{
    size_t kept = 0;
    size_t position = 0;
    while (position < length) {
        const char *lineStart = text + position;
        const void *newline = memchr(lineStart, '\n', length - position);
        const size_t lineLength = newline != nullptr
                                      ? static_cast<size_t>(static_cast<const char *>(newline) - lineStart)
                                      : length - position;
        // The line is searched in place, so it is cut at its end first.
        const char saved = lineStart[lineLength];
        text[position + lineLength] = '\0';
        const bool match = strlen(lineStart) == lineLength && strstr(lineStart, pattern) != nullptr &&
                           strstr(lineStart, " sig=31 ") != nullptr && strstr(lineStart, " syscall=") != nullptr;
        text[position + lineLength] = saved;
        if (match) {
            memmove(text + kept, lineStart, lineLength);
            kept += lineLength;
            if (newline != nullptr) {
                text[kept++] = '\n';
            }
        }
        position += lineLength + (newline != nullptr ? 1 : 0);
    }
    text[kept] = '\0';
    return kept;
}

size_t FindSeccompViolations(char *buffer, size_t size, const char *pattern)
{
    if (buffer == nullptr || size < 2 || pattern == nullptr) {
        return 0;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt != 0) {
            usleep(150 * 1000);
        }
        const ssize_t count = ReadKernelOrAuditLog(buffer, size - 1);
        if (count < 0) {
            return 0;
        }
        buffer[count] = '\0';
        const size_t kept = KeepSeccompViolationLines(buffer, static_cast<size_t>(count), pattern);
        if (kept != 0) {
            return kept;
        }
    }
    return 0;
}
