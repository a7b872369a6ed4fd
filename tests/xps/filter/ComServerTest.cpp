// The filter module as the pipeline sees it: loaded with dlopen, entered
// through its exports only.
#include "FilterBaseTestPipeline.h"
#include "platform/com/Guid.h"
#include "platform/spooler/Spooler.h"
#include "xps/filter/BuildSettings.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace testpipe;

namespace {

// The name contains a slash, so dlopen takes it as a path and does not search the library
// directories: the tests load the library of their own build tree.
const std::string kModulePath = std::string(XPSWM_BINARY_DIR) + "/lib/libxpswatermark.so";

using DllMainFn = BOOL (*)(HANDLE, DWORD, void*);

// Owns one dlopen reference. Pointers from Find, and objects the library makes, are usable only
// while a Module keeps the library mapped. RTLD_NOW makes an unresolved symbol fail the load here
// and not at some later call.
class Module {
public:
    Module() : handle_(dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Module()
    {
        if (handle_)
            dlclose(handle_);
    }
    // A copy would hold the same handle, and two destructors would then call dlclose for a single
    // dlopen.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    template <class Fn>
    Fn Find(const char* name) const
    {
        // Loaded must be checked first: glibc treats a null handle as the default search scope, so
        // the lookup would not simply fail.
        return reinterpret_cast<Fn>(dlsym(handle_, name));
    }

private:
    void* handle_;
};

GUID FilterClsid()
{
    GUID g{};
    EXPECT_TRUE(ParseGuid(XPSWM_FILTER_CLSID, g));
    return g;
}

// The test body's ComPtrs are destroyed before the fixture's members, so a filter is released
// while the module that holds its code is still mapped. A filter stored in the fixture would have
// to be declared after module to keep that order.
class ComServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.Loaded()) << kModulePath << ": " << dlerror();
        getClassObject = module.Find<DllGetClassObjectFn>("DllGetClassObject");
        canUnloadNow = module.Find<DllCanUnloadNowFn>("DllCanUnloadNow");
        dllMain = module.Find<DllMainFn>("DllMain");
        ASSERT_NE(getClassObject, nullptr);
        ASSERT_NE(canUnloadNow, nullptr);
        ASSERT_NE(dllMain, nullptr);
    }

    ComPtr<IPrintPipelineFilter> NewFilter()
    {
        ComPtr<IPrintPipelineFilter> filter;
        // The export is asked for the filter's own interface and returns the filter itself; no
        // class factory stands between.
        EXPECT_EQ(getClassObject(FilterClsid(), IPrintPipelineFilter::iid, filter.PutVoid()), S_OK);
        return filter;
    }

    Module module;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
    DllMainFn dllMain = nullptr;
};

TEST_F(ComServerTest, OtherClassIdLeavesTheOutPointerAlone)
{
    GUID other = FilterClsid();
    // Flips one bit of the last byte, for example 0x0A to 0x0B, so a comparison that stopped short
    // of the full GUID would be caught.
    other.Data4[7] ^= 1;
    // A marker that is compared and never dereferenced. Starting from null could not tell an
    // untouched pointer from one that was set to null.
    void* out = reinterpret_cast<void*>(std::uintptr_t{0x1234});
    EXPECT_EQ(getClassObject(other, IPrintPipelineFilter::iid, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, reinterpret_cast<void*>(std::uintptr_t{0x1234}));
    // The class id is judged before the out pointer: with both wrong, the class error wins over
    // E_POINTER.
    EXPECT_EQ(getClassObject(other, IPrintPipelineFilter::iid, nullptr), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ComServerTest, NullOutPointerIsRefused)
{
    EXPECT_EQ(getClassObject(FilterClsid(), IPrintPipelineFilter::iid, nullptr), E_POINTER);
}

TEST_F(ComServerTest, OtherInterfaceIsRefusedWithANullOut)
{
    for (const IID& iid : {IXpsDocumentProvider::iid, IStream::iid, IPartBase::iid}) {
        // Set again on each pass, so the null found afterwards was written by this call and not by
        // the one before.
        void* out = reinterpret_cast<void*>(std::uintptr_t{0x1234});
        EXPECT_EQ(getClassObject(FilterClsid(), iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(ComServerTest, UnknownAndFilterInterfaceAreTheSameObject)
{
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(getClassObject(FilterClsid(), IUnknown::iid, unknown.PutVoid()), S_OK);
    ASSERT_TRUE(unknown);
    // AddRef returns the new count, so 2 means there was 1 before the probe; the Release below
    // restores it.
    EXPECT_EQ(unknown->AddRef(), 2u) << "the caller owns the only reference";
    EXPECT_EQ(unknown->Release(), 1u);

    ComPtr<IPrintPipelineFilter> filter;
    ASSERT_EQ(unknown.As(filter), S_OK);
    // The static types differ, so the addresses are compared as void pointers.
    EXPECT_EQ(static_cast<void*>(filter.Get()), static_cast<void*>(unknown.Get()));
    EXPECT_EQ(filter->AddRef(), 3u) << "each QueryInterface adds one";
    EXPECT_EQ(filter->Release(), 2u);

    ComPtr<IUnknown> again;
    ASSERT_EQ(filter.As(again), S_OK);
    // COM identity: asking any interface of an object for IUnknown must give the same pointer,
    // which is how callers tell whether two pointers mean one object.
    EXPECT_EQ(again.Get(), unknown.Get());
    void* none = &none;
    EXPECT_EQ(filter->QueryInterface(IXpsDocumentConsumer::iid, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(filter->QueryInterface(IUnknown::iid, nullptr), E_POINTER);
}

TEST_F(ComServerTest, EachCallMakesAnIndependentFilter)
{
    ComPtr<IPrintPipelineFilter> a = NewFilter();
    ComPtr<IPrintPipelineFilter> b = NewFilter();
    ASSERT_TRUE(a && b);
    // Both filters are alive here, so different addresses prove two objects; had one been
    // released, its address could have been used again.
    EXPECT_NE(a.Get(), b.Get());
}

TEST_F(ComServerTest, OneReleaseDestroysTheFilterAndItsPipelineReferences)
{
    Pipeline pipe;
    // A raw pointer, because the test reads the count that the one Release returns; a ComPtr would
    // release a second time.
    IPrintPipelineFilter* filter = nullptr;
    ASSERT_EQ(getClassObject(FilterClsid(), IPrintPipelineFilter::iid, reinterpret_cast<void**>(&filter)), S_OK);
    ASSERT_EQ(pipe.Initialize(filter), S_OK);
    // Zero also shows that initialising the filter left no reference to it in the pipeline.
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(pipe.manager->finished.load(), 1) << "the destructor reports the filter finished";
    for (IUnknown* o : {static_cast<IUnknown*>(pipe.manager.Get()), static_cast<IUnknown*>(pipe.bag.Get()),
                        static_cast<IUnknown*>(pipe.communicator.Get())}) {
        o->AddRef();
        EXPECT_EQ(o->Release(), 1u);
    }
}

TEST_F(ComServerTest, ModuleCanAlwaysBeUnloadedAndDllMainDoesNothing)
{
    EXPECT_EQ(canUnloadNow(), S_OK);
    ComPtr<IPrintPipelineFilter> live = NewFilter();
    // The answer does not depend on live filters, so a host has to release its own before it
    // unloads the module.
    EXPECT_EQ(canUnloadNow(), S_OK);
    for (DWORD reason : {0u, 1u, 2u, 3u})
        EXPECT_EQ(dllMain(nullptr, reason, nullptr), TRUE);
}

TEST_F(ComServerTest, JobWithoutWatermarkPassesThroughUnchanged)
{
    Pipeline pipe;
    pipe.provider->Add(new Part("S", KindSequence));
    pipe.provider->Add(new Part("D1", KindDocument));
    pipe.provider->Add(new Part("P1", KindPage));
    // Kind 0 answers none of the part interfaces, so this part must travel by the unknown route
    // and still keep its place between the pages.
    pipe.provider->Add(new Part("Font", 0));
    pipe.provider->Add(new Part("P2", KindPage));
    ComPtr<IPrintPipelineFilter> filter = NewFilter();
    ASSERT_TRUE(filter);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(pipe.consumer->sent, (std::vector<std::string>{"seq:S", "doc:D1", "page:P1", "unknown:Font", "page:P2"}));
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(pipe.manager->finished.load(), 1);
    EXPECT_TRUE(pipe.manager->shutdowns.empty());
    // Filter and provider may both hold parts, so both let go before the live count is read.
    filter.Reset();
    pipe.provider->parts.clear();
    EXPECT_EQ(Part::Live().load(), 0);
}

TEST_F(ComServerTest, FailedJobIsDeletedInTheSpoolerTheHostSees)
{
    // The job record lives in this process's spooler; the module must reach
    // the same one.
    SetSystemVersion({10, 0, 19045, u"", 0});
    SpoolerJob job(u"Test Printer", u"alice");
    Pipeline pipe;
    // Deleting the job takes all three items: the user to act as, the printer and the job number.
    pipe.bag->SetUi8(u"UserSecurityToken", job.UserTokenValue());
    pipe.bag->SetUi8(u"PrinterHandle", job.PrinterHandleValue());
    pipe.bag->SetUi4(u"JobIdentifier", job.JobId());
    pipe.provider->Add(new Part("S", KindSequence));
    pipe.consumer->failFor["S"] = STG_E_WRITEFAULT;
    ComPtr<IPrintPipelineFilter> filter = NewFilter();
    ASSERT_TRUE(filter);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    // The job was deleted, so the failure is settled: the caller gets a success code and the
    // manager no shutdown request.
    EXPECT_EQ(filter->StartOperation(), S_FALSE);
    EXPECT_TRUE(job.Deleted());
    EXPECT_EQ(job.DeletedBy(), u"alice");
    EXPECT_TRUE(pipe.manager->shutdowns.empty());
}

TEST_F(ComServerTest, ServicedVersionSetByTheHostFailsTheJobWithShutdown)
{
    const SystemVersion saved = GetSystemVersion();
    // The service pack text makes this version count as serviced, which rules out deletion; the
    // write error is returned and sent to the manager instead.
    SetSystemVersion({6, 1, 7601, u"Service Pack 1", 0});
    SpoolerJob job(u"Test Printer", u"alice");
    Pipeline pipe;
    pipe.bag->SetUi8(u"UserSecurityToken", job.UserTokenValue());
    pipe.bag->SetUi8(u"PrinterHandle", job.PrinterHandleValue());
    pipe.bag->SetUi4(u"JobIdentifier", job.JobId());
    pipe.provider->Add(new Part("S", KindSequence));
    pipe.consumer->failFor["S"] = STG_E_WRITEFAULT;
    ComPtr<IPrintPipelineFilter> filter = NewFilter();
    ASSERT_TRUE(filter);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    EXPECT_EQ(filter->StartOperation(), STG_E_WRITEFAULT);
    EXPECT_FALSE(job.Deleted());
    EXPECT_EQ(pipe.manager->shutdowns, std::vector<HRESULT>{STG_E_WRITEFAULT});
    SetSystemVersion(saved);
}

// ---- Export surface -------------------------------------------------------------

// Defined symbols the dynamic symbol table makes visible to other modules.
std::set<std::string> ExportedSymbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    // An unusable file gives an empty set, which the caller asserts against, so it cannot pass as
    // a module without stray exports.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    // A header that would lie past the end of the file comes back zeroed. Its type is then
    // SHT_NULL, which the loop below skips.
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh{};
        const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof sh <= file.size())
            std::memcpy(&sh, file.data() + at, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sym = section(i);
        if (sym.sh_type != SHT_DYNSYM)
            continue;
        // For a symbol table, sh_link is the index of the string table its names are in.
        const Elf64_Shdr str = section(sym.sh_link);
        // Stops before a partial entry: with 24-byte symbols, a 72-byte table is read at offsets
        // 0, 24 and 48.
        for (std::size_t off = sym.sh_offset; off + sizeof(Elf64_Sym) <= sym.sh_offset + sym.sh_size;
             off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            std::memcpy(&s, file.data() + off, sizeof s);
            const unsigned bind = ELF64_ST_BIND(s.st_info);
            // Undefined entries are imports, not exports; the all-zero entry that opens a symbol
            // table is dropped by the same test.
            if (s.st_shndx == SHN_UNDEF || bind == STB_LOCAL || ELF64_ST_VISIBILITY(s.st_other) == STV_HIDDEN)
                continue;
            if (str.sh_offset + s.st_name < file.size())
                names.insert(file.data() + str.sh_offset + s.st_name);
        }
    }
    return names;
}

TEST(ComServerExports, OnlyTheThreeEntryPointsLeaveTheModule)
{
    std::set<std::string> exported = ExportedSymbols(kModulePath);
    ASSERT_FALSE(exported.empty()) << kModulePath;
    // erase returns 1 if the name was there, so this checks for the entry point and also removes
    // it from what the next loop judges.
    for (const char* entry : {"DllGetClassObject", "DllCanUnloadNow", "DllMain"})
        EXPECT_EQ(exported.erase(entry), 1u) << entry;
    // What is left may only be type information of the interfaces, which
    // other modules must share for their vtables and type checks to match.
    for (const std::string& name : exported) {
        // rfind from position 0 is a prefix test. In the Itanium ABI _ZTI is type information and
        // _ZTS its name, so "_ZTI7IStream" passes while a vtable such as "_ZTV7IStream" is
        // reported.
        const bool interfaceTypeInfo = name.rfind("_ZTI", 0) == 0 || name.rfind("_ZTS", 0) == 0;
        EXPECT_TRUE(interfaceTypeInfo) << "unexpected export " << name;
    }
}

} // namespace
