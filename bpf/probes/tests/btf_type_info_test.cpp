// BTF type descriptions over BTF built in memory: building, printing and the
// compatibility rule, case by case.

#include <bpf/btf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpf/probes/btf_type_info.h"
#include "bpf/probes/testing/probe_test_support.h"
#include "runtime/testing/pool_counters.h"

namespace {

// A BTF object with the types the cases need, built with libbpf's writer.
class TestBtf {
public:
    TestBtf()
    {
        m_Btf = btf__new_empty();
        U8 = btf__add_int(m_Btf, "unsigned char", 1, 0);
        SChar = btf__add_int(m_Btf, "signed char", 1, BTF_INT_SIGNED | BTF_INT_CHAR);
        Bool = btf__add_int(m_Btf, "_Bool", 1, BTF_INT_BOOL);
        U32 = btf__add_int(m_Btf, "unsigned int", 4, 0);
        S32 = btf__add_int(m_Btf, "int", 4, BTF_INT_SIGNED);
        U64 = btf__add_int(m_Btf, "unsigned long long", 8, 0);
        S64 = btf__add_int(m_Btf, "long", 8, BTF_INT_SIGNED);
        F32 = btf__add_float(m_Btf, "float", 4);
        F64 = btf__add_float(m_Btf, "double", 8);
        File = btf__add_struct(m_Btf, "file", 8);
        Inode = btf__add_struct(m_Btf, "inode", 8);
        Anonymous = btf__add_struct(m_Btf, nullptr, 8);
        UnionFull = btf__add_union(m_Btf, "shared", 8);
        UnionFwd = btf__add_fwd(m_Btf, "shared", BTF_FWD_UNION);
        StructFwd = btf__add_fwd(m_Btf, "file", BTF_FWD_STRUCT);
        Enum = btf__add_enum(m_Btf, "mode", 4);
        FilePtr = btf__add_ptr(m_Btf, File);
        InodePtr = btf__add_ptr(m_Btf, Inode);
        VoidPtr = btf__add_ptr(m_Btf, 0);
        U64Ptr = btf__add_ptr(m_Btf, U64);
        S64Ptr = btf__add_ptr(m_Btf, S64);
        Bytes16 = btf__add_array(m_Btf, U32, U8, 16);
        Bytes8 = btf__add_array(m_Btf, U32, U8, 8);
        int volatileU32 = btf__add_volatile(m_Btf, U32);
        int constVolatile = btf__add_const(m_Btf, volatileU32);
        ConstVolatileU32Ptr = btf__add_ptr(m_Btf, constVolatile);
        Datasec = btf__add_datasec(m_Btf, ".data", 0);
    }
    ~TestBtf() { btf__free(m_Btf); }
    TestBtf(const TestBtf &) = delete;
    TestBtf &operator=(const TestBtf &) = delete;

    // A FUNC of that name over a prototype of the given parameter types.
    int Function(const char *Name, int Return, const std::vector<int> &Parameters)
    {
        int proto = btf__add_func_proto(m_Btf, Return);
        for (int parameter : Parameters) {
            btf__add_func_param(m_Btf, parameter != 0 ? "p" : nullptr, parameter);
        }
        return btf__add_func(m_Btf, Name, BTF_FUNC_GLOBAL, proto);
    }
    // Count typedefs, each naming the one before, over Base.
    int TypedefChain(int Count, int Base)
    {
        int id = Base;
        for (int i = 0; i < Count; ++i) {
            id = btf__add_typedef(m_Btf, ("t" + std::to_string(i)).c_str(), id);
        }
        return id;
    }

    struct btf *Get() const { return m_Btf; }

    int U8, SChar, Bool, U32, S32, U64, S64, F32, F64, File, Inode, Anonymous, UnionFull, UnionFwd, StructFwd, Enum;
    int FilePtr, InodePtr, VoidPtr, U64Ptr, S64Ptr, Bytes16, Bytes8, ConstVolatileU32Ptr, Datasec;

private:
    struct btf *m_Btf;
};

BtfTypeInfo Describe(const TestBtf &Btf, int Id, NTSTATUS Expected = STATUS_SUCCESS)
{
    BtfTypeInfo info;
    EXPECT_EQ(info.FromBtf(Btf.Get(), static_cast<ULONG>(Id)), Expected) << Id;
    return info;
}

TEST(BtfTypeInfoTest, BuildsAndPrintsEachKind)
{
    TestBtf btf;
    struct Case {
        int Id;
        USHORT Kind;
        ULONG Depth;
        const char *Name;
    };
    const std::vector<Case> cases = {
        {0, BTF_TYPE_INFO_VOID, 0, "void"},
        {btf.VoidPtr, BTF_TYPE_INFO_VOID, 1, "void *"},
        {btf.U32, BTF_TYPE_INFO_INT, 0, "u32"},
        {btf.S64Ptr, BTF_TYPE_INFO_INT, 1, "s64 *"},
        {btf.SChar, BTF_TYPE_INFO_INT, 0, "schar8"},
        {btf.Bool, BTF_TYPE_INFO_INT, 0, "ubool8"},
        {btf.ConstVolatileU32Ptr, BTF_TYPE_INFO_INT, 1, "u32 *"},
        {btf.Bytes16, BTF_TYPE_INFO_ARRAY, 0, "u8[16]"},
        {btf.FilePtr, BTF_TYPE_INFO_STRUCT, 1, "struct file *"},
        {btf.UnionFull, BTF_TYPE_INFO_UNION, 0, "union shared"},
        {btf.UnionFwd, BTF_TYPE_INFO_UNION, 0, "union shared"},
        {btf.StructFwd, BTF_TYPE_INFO_STRUCT, 0, "struct file"},
        {btf.Enum, BTF_TYPE_INFO_ENUM, 0, "enum mode"},
        {btf.F64, BTF_TYPE_INFO_FLOAT, 0, "f64"},
        {btf.TypedefChain(3, btf.U64Ptr), BTF_TYPE_INFO_INT, 1, "u64 *"},
    };
    for (const Case &c : cases) {
        BtfTypeInfo info = Describe(btf, c.Id);
        EXPECT_EQ(info.GetKind(), c.Kind) << c.Name;
        EXPECT_EQ(info.GetPointerDepth(), c.Depth) << c.Name;
        EXPECT_STREQ(info.GetName(), c.Name);
    }
    BtfTypeInfo info = Describe(btf, btf.ConstVolatileU32Ptr);
    EXPECT_EQ(info.GetBits(), 32u);
    info = Describe(btf, btf.Bytes16);
    EXPECT_EQ(info.GetElementCount(), 16u);
    ASSERT_NE(info.GetElement(), nullptr);
    EXPECT_EQ(info.GetElement()->GetBits(), 8u);
}

TEST(BtfTypeInfoTest, FunctionsAndTheirParameters)
{
    TestBtf btf;
    BtfTypeInfo function = Describe(btf, btf.Function("vfs_thing", btf.S32, {btf.FilePtr, btf.S64}));
    EXPECT_EQ(function.GetKind(), BTF_TYPE_INFO_FUNCTION);
    EXPECT_EQ(function.GetParameterCount(), 2u);
    ASSERT_NE(function.GetReturnType(), nullptr);
    EXPECT_STREQ(function.GetReturnType()->GetName(), "s32");
    EXPECT_STREQ(function.GetName(), "s32 (struct file *, s64)");
    EXPECT_EQ(function.GetParameter(2), nullptr);

    // "(void)": one parameter of type 0 is no parameter at all.
    BtfTypeInfo none = Describe(btf, btf.Function("no_args", btf.S32, {0}));
    EXPECT_EQ(none.GetParameterCount(), 0u);
    EXPECT_STREQ(none.GetName(), "s32 ()");

    // A trailing type 0 (the variadic marker) is a void parameter.
    BtfTypeInfo variadic = Describe(btf, btf.Function("printk_like", btf.S32, {btf.VoidPtr, 0}));
    EXPECT_EQ(variadic.GetParameterCount(), 2u);
    EXPECT_STREQ(variadic.GetName(), "s32 (void *, void)");

    // A pointer to a prototype describes the prototype, without the pointer.
    int proto = btf__add_func_proto(btf.Get(), btf.S32);
    btf__add_func_param(btf.Get(), "file", btf.FilePtr);
    BtfTypeInfo pointer = Describe(btf, btf__add_ptr(btf.Get(), proto));
    EXPECT_EQ(pointer.GetKind(), BTF_TYPE_INFO_FUNCTION);
    EXPECT_EQ(pointer.GetPointerDepth(), 0u);

    BtfTypeInfo byName;
    EXPECT_EQ(byName.FromBtfByName(btf.Get(), "vfs_thing", BTF_KIND_FUNC), STATUS_SUCCESS);
    EXPECT_STREQ(byName.GetName(), "s32 (struct file *, s64)");
    EXPECT_EQ(byName.FromBtfByName(btf.Get(), "vfs_thing", BTF_KIND_STRUCT), STATUS_NOT_FOUND);
    EXPECT_EQ(byName.FromBtfByName(btf.Get(), "missing", 0), STATUS_NOT_FOUND);
    EXPECT_EQ(byName.FromBtfByName(btf.Get(), "inode", 0), STATUS_SUCCESS);
    EXPECT_STREQ(byName.GetName(), "struct inode");
}

TEST(BtfTypeInfoTest, RefusesWhatItCannotDescribe)
{
    TestBtf btf;
    // Ten typedefs and the int are eleven steps; one more is too many.
    Describe(btf, btf.TypedefChain(10, btf.U32), STATUS_SUCCESS);
    Describe(btf, btf.TypedefChain(11, btf.U32), STATUS_MORE_PROCESSING_REQUIRED);
    Describe(btf, btf.Datasec, STATUS_NOT_SUPPORTED);
    Describe(btf, 100000, STATUS_NOT_FOUND);

    // Arrays nest one description per level: five nested are the limit.
    int nested = btf.U8;
    for (int i = 0; i < 5; ++i) {
        nested = btf__add_array(btf.Get(), btf.U32, nested, 2);
    }
    Describe(btf, nested, STATUS_SUCCESS);
    nested = btf__add_array(btf.Get(), btf.U32, nested, 2);
    Describe(btf, nested, STATUS_MORE_PROCESSING_REQUIRED);

    BtfTypeInfo info;
    EXPECT_EQ(info.FromBtf(btf.Get(), btf.U32, BTF_TYPE_INFO_MAX_DEPTH + 1), STATUS_MORE_PROCESSING_REQUIRED);
}

TEST(BtfTypeInfoTest, CompatibilityRule)
{
    TestBtf btf;
    int kernelFunction = btf.Function("k", btf.S32, {btf.FilePtr, btf.S64});
    struct Case {
        const char *What;
        int Kernel;
        int Probe;
        NTSTATUS Status;
    };
    const std::vector<Case> cases = {
        {"fewer probe parameters", kernelFunction, btf.Function("p1", btf.S32, {btf.FilePtr}), STATUS_SUCCESS},
        {"more probe parameters", kernelFunction, btf.Function("p2", btf.S32, {btf.VoidPtr, btf.S64, btf.S32}),
         STATUS_INFO_LENGTH_MISMATCH},
        {"first parameter differs", kernelFunction, btf.Function("p3", btf.S32, {btf.InodePtr, btf.S64}),
         STATUS_INVALID_PARAMETER_1},
        {"second parameter differs", kernelFunction, btf.Function("p4", btf.S32, {btf.FilePtr, btf.S32}),
         STATUS_INVALID_PARAMETER_2},
        {"return types are not compared", kernelFunction, btf.Function("p5", btf.U64Ptr, {btf.FilePtr}),
         STATUS_SUCCESS},
        {"void pointer takes any pointer", btf.FilePtr, btf.VoidPtr, STATUS_SUCCESS},
        {"void against a pointer", btf.U64Ptr, 0, STATUS_OBJECT_TYPE_MISMATCH},
        {"pointer against void", 0, btf.VoidPtr, STATUS_OBJECT_TYPE_MISMATCH},
        {"kinds differ", btf.U64, btf.F64, STATUS_OBJECT_TYPE_MISMATCH},
        {"signedness is not compared", btf.U64, btf.S64, STATUS_SUCCESS},
        {"int sizes differ", btf.U64, btf.U32, STATUS_OBJECT_TYPE_MISMATCH},
        {"array counts differ", btf.Bytes16, btf.Bytes8, STATUS_JSON_ARRAY_LIMIT},
        {"array of the same count", btf.Bytes16, btf.Bytes16, STATUS_SUCCESS},
        {"union and its forward", btf.UnionFull, btf.UnionFwd, STATUS_SUCCESS},
        {"struct and its forward", btf.File, btf.StructFwd, STATUS_SUCCESS},
        {"struct names differ", btf.File, btf.Inode, STATUS_OBJECT_TYPE_MISMATCH},
        {"anonymous struct", btf.File, btf.Anonymous, STATUS_OBJECT_NAME_NOT_FOUND},
        {"narrower probe float", btf.F64, btf.F32, STATUS_INTEGER_OVERFLOW},
        {"wider probe float", btf.F32, btf.F64, STATUS_SUCCESS},
        {"void against void", 0, 0, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        BtfTypeInfo kernel = Describe(btf, c.Kernel);
        BtfTypeInfo probe = Describe(btf, c.Probe);
        EXPECT_EQ(kernel.CheckCompatible(probe), c.Status) << c.What;
    }
}

TEST(BtfTypeInfoTest, LongNamesAreCut)
{
    TestBtf btf;
    std::string longName(120, 'n');
    int big = btf__add_struct(btf.Get(), longName.c_str(), 8);
    int bigPtr = btf__add_ptr(btf.Get(), big);
    std::vector<int> parameters(9, bigPtr);
    BtfTypeInfo function = Describe(btf, btf.Function("wide", btf.S32, parameters));
    std::string name = function.GetName();
    EXPECT_EQ(name.size(), BTF_TYPE_INFO_PRINTABLE_SIZE - 1);
    EXPECT_EQ(name.substr(name.size() - 3), "...");

    // Struct names are kept to 127 characters.
    std::string tooLong(200, 'x');
    BtfTypeInfo truncated = Describe(btf, btf__add_struct(btf.Get(), tooLong.c_str(), 8));
    EXPECT_EQ(std::string(truncated.GetTypeName()), std::string(127, 'x'));
}

TEST(BtfTypeInfoTest, CopiesAreDeepAndMemoryIsReturned)
{
    qv::testing::PoolCounters counters;
    {
        TestBtf btf;
        BtfTypeInfo copy;
        {
            BtfTypeInfo function = Describe(btf, btf.Function("f", btf.Bytes16, {btf.FilePtr, btf.Bytes8}));
            ASSERT_EQ(copy.Copy(function), STATUS_SUCCESS);
            function.Reset();
        }
        EXPECT_STREQ(copy.GetName(), "u8[16] (struct file *, u8[8])");
        BtfTypeInfo moved(std::move(copy));
        EXPECT_EQ(moved.GetParameterCount(), 2u);
        EXPECT_EQ(copy.GetParameterCount(), 0u);
        EXPECT_GT(counters.Objects(QV_TAG_BTF_TYPE_INFO), 0);
    }
    EXPECT_EQ(counters.Objects(QV_TAG_BTF_TYPE_INFO), 0);
}

TEST(BtfTypeInfoTest, DescribesAProgramOfAFixtureObject)
{
    qv::testing::ProbeObject object(QV_PROBES_FIXTURE_TAGS);
    ASSERT_NE(object.Get(), nullptr);
    BtfTypeInfo info;
    ASSERT_EQ(info.FromBtfByName(bpf_object__btf(object.Get()), "tags_fentry", BTF_KIND_FUNC), STATUS_SUCCESS);
    EXPECT_STREQ(info.GetName(), "s32 (void *, s32 (struct file *))");
    ASSERT_EQ(info.GetParameterCount(), 2u);
    EXPECT_EQ(info.GetParameter(1)->GetKind(), BTF_TYPE_INFO_FUNCTION);
}

} // namespace
