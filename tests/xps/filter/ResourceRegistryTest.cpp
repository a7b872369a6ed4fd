/*
 * Checks the registry that writes one part per resource key and attaches it to each page that
 * registers the key. TestWriter supplies the key, the part name and the content, while the
 * recording consumer and pages keep what was created, closed and attached. The tests compare those
 * records with what the registry reports through LookupPartName and Count. An entry exists once
 * its content has been written: a failure before that leaves nothing behind, and a failed attach
 * afterwards leaves the entry in place. GoogleTest builds a new fixture object for each test, so
 * no entries carry over.
 */
#include "xps/filter/ResourceRegistry.h"

#include "tests/xps/filter/filters/watermark/composition/RecordingPipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace recording;

// Writes a fixed content under a key; each part name it gives is new.
class TestWriter : public ResourcePartWriter {
public:
    // The result fields below let a test make one chosen step fail, and reset it later on the same
    // writer.
    explicit TestWriter(std::u16string k, std::string c = "content") : key(std::move(k)), content(std::move(c)) {}

    HRESULT WriteContent(IUnknown* part, IPrintWriteStream* stream) override
    {
        // Counted and recorded before the forced failure, so a failed attempt shows up too.
        ++writes;
        writtenParts.emplace_back(part);
        if (FAILED(writeResult))
            return writeResult;
        ULONG written = 0;
        return stream->WriteBytes(content.data(), static_cast<ULONG>(content.size()), &written);
    }
    HRESULT GetKey(BSTR* out) override
    {
        if (FAILED(keyResult))
            return keyResult;
        return Bstr(key).CopyTo(out);
    }
    HRESULT GetPartName(BSTR* out) override
    {
        if (FAILED(nameResult))
            return nameResult;
        // Numbers the names from 1: the key Arial_0 gives /Resources/Arial_0_1.xml and then
        // /Resources/Arial_0_2.xml. The number in a part's name thus tells how often this writer
        // was asked. It is a single character, so it stays a digit up to nine names.
        ++names;
        return Bstr(u"/Resources/" + key + u"_" + std::u16string(1, static_cast<char16_t>(u'0' + names)) + u".xml")
            .CopyTo(out);
    }

    std::u16string key;
    std::string content;
    int writes = 0;
    int names = 0;
    std::vector<ComPtr<IUnknown>> writtenParts;
    HRESULT writeResult = S_OK;
    HRESULT keyResult = S_OK;
    HRESULT nameResult = S_OK;
};

// Returns an empty string when the lookup fails and passes the result code out beside it, so tests
// can check both.
std::u16string Lookup(const ResourceRegistry& registry, std::u16string_view key, HRESULT* hr)
{
    Bstr k(key);
    Bstr name;
    *hr = registry.LookupPartName(k, name.Put());
    return std::u16string(name.View());
}

class ResourceRegistryTest : public ::testing::Test {
protected:
    ResourceRegistry registry;
    ComPtr<RecordingConsumer> consumer = AdoptRef(new RecordingConsumer);
    ComPtr<RecordingPage> page1 = AdoptRef(new RecordingPage);
    ComPtr<RecordingPage> page2 = AdoptRef(new RecordingPage);
};

TEST_F(ResourceRegistryTest, SameKeyOnTwoPagesWritesOnePartAndAttachesItToBoth)
{
    TestWriter font(u"Arial_0");
    ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page1.Get(), &font));
    ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page2.Get(), &font));

    ASSERT_EQ(1u, consumer->names.size());
    EXPECT_EQ(u"/Resources/Arial_0_1.xml", consumer->names[0]);
    EXPECT_EQ(IPartFont::iid, consumer->iids[0]);
    // The second page found the entry, so neither a new name nor new content was asked for.
    EXPECT_EQ(1, font.writes);
    EXPECT_EQ("content", consumer->streams[0]->bytes);
    EXPECT_EQ(1, consumer->streams[0]->closes);

    ASSERT_EQ(1u, page1->attached.size());
    ASSERT_EQ(1u, page2->attached.size());
    ComPtr<IPartBase> created;
    // Pointers to different interfaces of one object may differ, so the created part is first
    // queried for IPartBase, the interface that pages are given.
    ASSERT_EQ(S_OK, consumer->parts[0].As(created));
    EXPECT_EQ(static_cast<IUnknown*>(created.Get()), page1->attached[0].Get());
    EXPECT_EQ(page1->attached[0].Get(), page2->attached[0].Get());

    HRESULT hr = S_OK;
    EXPECT_EQ(u"/Resources/Arial_0_1.xml", Lookup(registry, u"Arial_0", &hr));
    EXPECT_EQ(S_OK, hr);
}

TEST_F(ResourceRegistryTest, DictionaryPartsAreAskedForAsResourceDictionaries)
{
    TestWriter dictionary(u"settings_Arial_0", "<ResourceDictionary/>");
    ASSERT_EQ(S_OK, registry.RegisterDictionaryPart(consumer.Get(), page1.Get(), &dictionary));
    ASSERT_EQ(1u, consumer->iids.size());
    EXPECT_EQ(IPartResourceDictionary::iid, consumer->iids[0]);
    EXPECT_EQ("<ResourceDictionary/>", consumer->streams[0]->bytes);
}

TEST_F(ResourceRegistryTest, FailedContentLeavesNoEntryAndTheNextPageTriesAgain)
{
    TestWriter font(u"Arial_0");
    font.writeResult = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, registry.RegisterFontPart(consumer.Get(), page1.Get(), &font));
    ASSERT_EQ(1u, consumer->streams.size());
    // The stream must be closed even though writing failed, and the page must not receive the
    // half-made part.
    EXPECT_EQ(1, consumer->streams[0]->closes);
    EXPECT_TRUE(page1->attached.empty());
    HRESULT hr = S_OK;
    EXPECT_EQ(u"", Lookup(registry, u"Arial_0", &hr));
    EXPECT_EQ(E_FAIL, hr);

    font.writeResult = S_OK;
    ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page2.Get(), &font));
    ASSERT_EQ(2u, consumer->names.size());
    // The retry starts from the beginning: it asks for a new name, ending in _2, and does not
    // reuse the one given to the failed part.
    EXPECT_EQ(u"/Resources/Arial_0_2.xml", consumer->names[1]);
    EXPECT_EQ(u"/Resources/Arial_0_2.xml", Lookup(registry, u"Arial_0", &hr));
    ASSERT_EQ(1u, page2->attached.size());
}

TEST_F(ResourceRegistryTest, KeysThatDifferOnlyInCaseAreDifferentResources)
{
    TestWriter lower(u"arial_0");
    TestWriter upper(u"ARIAL_0");
    ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page1.Get(), &lower));
    ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page1.Get(), &upper));
    EXPECT_EQ(2u, consumer->names.size());
    EXPECT_EQ(2u, registry.Count());
    ASSERT_EQ(2u, page1->attached.size());
    // Counting two entries is not enough; the page must also have been given two different parts.
    EXPECT_NE(page1->attached[0].Get(), page1->attached[1].Get());
}

TEST_F(ResourceRegistryTest, KeysBeyondAsciiAreKeptApart)
{
    // Ordinal order on unsigned code units: U+FF21 and a surrogate pair sort
    // after ASCII and must not collide with it or with each other.
    TestWriter a(u"A");
    TestWriter wide(u"\uFF21");
    TestWriter pair(u"\U0001D400");
    // Registers the three keys twice over. The second round must find the entries of the first, so
    // six calls make three parts.
    for (TestWriter* w : {&a, &wide, &pair, &a, &wide, &pair})
        ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page1.Get(), w));
    EXPECT_EQ(3u, consumer->names.size());
    HRESULT hr = S_OK;
    EXPECT_EQ(u"/Resources/\uFF21_1.xml", Lookup(registry, u"\uFF21", &hr));
    EXPECT_EQ(u"/Resources/\U0001D400_1.xml", Lookup(registry, u"\U0001D400", &hr));
}

TEST_F(ResourceRegistryTest, CreationFailuresAreReturnedAndLeaveNoEntry)
{
    struct Case {
        const char* what;
        HRESULT keyResult, nameResult, newPartResult;
        bool answersPartBase;
        HRESULT expected;
        size_t partsMade;
    };
    // One failing step per row, in the order the registry takes them. Only the last gets as far as
    // a created part, so partsMade is 1 there and 0 in the others.
    const Case cases[] = {
        {"key", E_PENDING, S_OK, S_OK, true, E_PENDING, 0},
        {"part name", S_OK, E_OUTOFMEMORY, S_OK, true, E_OUTOFMEMORY, 0},
        {"new part", S_OK, S_OK, HRESULT_FROM_WIN32(ERROR_DISK_FULL), true, HRESULT_FROM_WIN32(ERROR_DISK_FULL), 0},
        {"IPartBase query", S_OK, S_OK, S_OK, false, E_NOINTERFACE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResourceRegistry fresh;
        auto consumerX = AdoptRef(new RecordingConsumer);
        auto pageX = AdoptRef(new RecordingPage);
        consumerX->newPartResult = c.newPartResult;
        consumerX->partsAnswerPartBase = c.answersPartBase;
        TestWriter writer(u"key");
        writer.keyResult = c.keyResult;
        writer.nameResult = c.nameResult;
        EXPECT_EQ(c.expected, fresh.RegisterDictionaryPart(consumerX.Get(), pageX.Get(), &writer));
        EXPECT_EQ(c.partsMade, consumerX->parts.size());
        // Matters for the last row, where the failure comes after the consumer has made the part.
        for (auto& s : consumerX->streams)
            EXPECT_EQ(1, s->closes);
        EXPECT_TRUE(pageX->attached.empty());
        EXPECT_EQ(0u, fresh.Count());
    }
}

TEST_F(ResourceRegistryTest, StreamCloseResultDoesNotChangeTheOutcome)
{
    // The stream is made before the writer runs; make every close fail.
    class FailingCloseConsumer : public RecordingConsumer {
    public:
        HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override
        {
            HRESULT hr = RecordingConsumer::GetNewEmptyPart(uri, riid, part, stream);
            // The stream does not exist until the base class has made it, so its close result can
            // only be set afterwards. The content is already written by the time the close fails,
            // and the registration still counts.
            if (SUCCEEDED(hr))
                streams.back()->closeResult = E_FAIL;
            return hr;
        }
    };
    auto failing = AdoptRef<RecordingConsumer>(new FailingCloseConsumer);
    TestWriter writer(u"key");
    EXPECT_EQ(S_OK, registry.RegisterFontPart(failing.Get(), page1.Get(), &writer));
    EXPECT_EQ(1u, registry.Count());
}

TEST_F(ResourceRegistryTest, FailedAttachIsReturnedAndTheEntryStays)
{
    TestWriter writer(u"key");
    page1->setPagePartResult = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, registry.RegisterFontPart(consumer.Get(), page1.Get(), &writer));
    HRESULT hr = E_FAIL;
    // The part was complete before the page refused it, so the entry is kept and the second page
    // gets the same part without another one being created.
    EXPECT_EQ(u"/Resources/key_1.xml", Lookup(registry, u"key", &hr));
    EXPECT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, registry.RegisterFontPart(consumer.Get(), page2.Get(), &writer));
    EXPECT_EQ(1u, consumer->names.size());
    EXPECT_EQ(1u, page2->attached.size());
}

TEST_F(ResourceRegistryTest, NullArgumentsGivePointerErrors)
{
    TestWriter writer(u"key");
    EXPECT_EQ(E_POINTER, registry.RegisterFontPart(nullptr, page1.Get(), &writer));
    EXPECT_EQ(E_POINTER, registry.RegisterFontPart(consumer.Get(), nullptr, &writer));
    EXPECT_EQ(E_POINTER, registry.RegisterFontPart(consumer.Get(), page1.Get(), nullptr));
    EXPECT_EQ(E_POINTER, registry.RegisterDictionaryPart(nullptr, page1.Get(), &writer));
    // The arguments are checked before the consumer is asked for a part.
    EXPECT_TRUE(consumer->names.empty());
    EXPECT_EQ(E_POINTER, registry.LookupPartName(Bstr(u"key"), nullptr));
}

TEST_F(ResourceRegistryTest, LookupOfUnknownOrEmptyKeys)
{
    Bstr name(u"stale");
    EXPECT_EQ(E_FAIL, registry.LookupPartName(Bstr(u"never"), name.Put()));
    // The old name must be cleared on failure, so that a caller cannot take it for the result.
    EXPECT_EQ(nullptr, name.Get());
    EXPECT_EQ(E_INVALIDARG, registry.LookupPartName(nullptr, name.Put()));
    // The second pointer keeps hold of the string: the lookup overwrites out with null without
    // freeing what it held, and the test then frees it through raw.
    BSTR raw = SysAllocString(u"stale");
    BSTR out = raw;
    EXPECT_EQ(E_INVALIDARG, registry.LookupPartName(Bstr(u""), &out));
    EXPECT_EQ(nullptr, out);
    SysFreeString(raw);
}

TEST_F(ResourceRegistryTest, DestroyingTheRegistryReleasesItsParts)
{
    TestWriter writer(u"key");
    {
        ResourceRegistry scoped;
        ASSERT_EQ(S_OK, scoped.RegisterFontPart(consumer.Get(), page1.Get(), &writer));
    }
    // The page and the writer hold references of their own and must drop them, or they would hide
    // whether the registry released its one.
    page1->attached.clear();
    writer.writtenParts.clear();
    // Only the consumer's record is left.
    NewPart* part = consumer->parts[0].Get();
    // Release returns the count that is left, so an AddRef and Release pair reads it without
    // changing it.
    part->AddRef();
    EXPECT_EQ(1u, part->Release());
}

} // namespace
