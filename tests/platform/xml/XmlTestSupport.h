// Streams and helpers shared by the XML engine's tests.
#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/com/Variant.h"
#include "platform/xml/Sax.h"
#include "platform/xml/XmlDom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

namespace xmltest {

// Hands out its bytes at most `piece` at a time, then fails with `failWith`
// (when set) instead of reporting the end.
class PieceStream final : public ComObject<ISequentialStream> {
public:
    // piece must be above zero: with 0 every read would give no bytes and S_FALSE, just like the
    // end of the data.
    PieceStream(std::string bytes, ULONG piece, HRESULT failWith = S_OK)
        : bytes_(std::move(bytes)), piece_(piece), failWith_(failWith)
    {
    }
    // Gives the least of what is left, what was asked and piece. Eight bytes with piece 3 and a
    // large request come as 3, 3, 2 and then 0, each with S_FALSE. A reader must therefore take
    // zero bytes, not S_FALSE, as the end. A failing failWith_ shows only after the last byte has
    // been delivered.
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override
    {
        ++reads;
        size_t left = bytes_.size() - pos_;
        if (left == 0 && FAILED(failWith_)) {
            *read = 0;
            return failWith_;
        }
        size_t n = std::min<size_t>({left, cb, piece_});
        std::memcpy(pv, bytes_.data() + pos_, n);
        pos_ += n;
        *read = static_cast<ULONG>(n);
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

    // Counts every call to Read, including those that fail or return nothing.
    int reads = 0;

private:
    std::string bytes_;
    size_t pos_ = 0;
    ULONG piece_;
    HRESULT failWith_;
};

// Returns the concrete type, so a test can still look at reads afterwards.
inline ComPtr<PieceStream> MakeStream(std::string bytes, ULONG piece = 65536, HRESULT failWith = S_OK)
{
    return MakeCom<PieceStream>(std::move(bytes), piece, failWith);
}

inline ComPtr<IXMLDOMDocument2> NewDocument()
{
    ComPtr<IXMLDOMDocument2> doc;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, doc.PutVoid()), S_OK);
    return doc;
}

inline std::u16string U(std::string_view utf8) { return Utf8ToUtf16(utf8); }
// A null BSTR counts as an empty string, and SysStringLen gives 0 for it. The stored length is
// used, so embedded zeros do not cut the text.
inline std::string S(BSTR b) { return Utf16ToUtf8(std::u16string_view(b ? b : u"", SysStringLen(b))); }
inline std::string S(const Bstr& b) { return b.Utf8(); }

// Loads text through a stream; the success flag and the load's HRESULT.
inline HRESULT LoadText(IXMLDOMDocument2* doc, std::string text, VARIANT_BOOL* ok, ULONG piece = 65536)
{
    auto stream = MakeStream(std::move(text), piece);
    Variant source(static_cast<IUnknown*>(stream.Get()));
    return doc->load(source.Get(), ok);
}

inline ComPtr<IXMLDOMDocument2> Loaded(std::string text, bool preserveWhiteSpace = false)
{
    auto doc = NewDocument();
    // Set before loading, because it decides which white space the parser keeps in the tree.
    doc->put_preserveWhiteSpace(preserveWhiteSpace ? VARIANT_TRUE : VARIANT_FALSE);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(LoadText(doc.Get(), std::move(text), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    return doc;
}

// The ASSERT leaves only this helper; the calling test goes on after a failure.
inline void SetNamespaces(IXMLDOMDocument2* doc, std::string_view text)
{
    Variant v(U(text).c_str());
    ASSERT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"), v.Get()), S_OK);
}

inline std::string Xml(IXMLDOMNode* node)
{
    Bstr x;
    EXPECT_EQ(node->get_xml(x.Put()), S_OK);
    return x.Utf8();
}

inline std::string Name(IXMLDOMNode* node)
{
    Bstr n;
    EXPECT_EQ(node->get_nodeName(n.Put()), S_OK);
    return n.Utf8();
}

inline std::string Text(IXMLDOMNode* node)
{
    Bstr t;
    EXPECT_EQ(node->get_text(t.Put()), S_OK);
    return t.Utf8();
}

// A failed expectation does not stop the test, so the pointer may be null afterwards.
inline ComPtr<IXMLDOMNode> Select(IXMLDOMNode* from, std::string_view xpath)
{
    ComPtr<IXMLDOMNode> n;
    EXPECT_EQ(from->selectSingleNode(Bstr(U(xpath)), n.Put()), S_OK) << xpath;
    return n;
}

// Asks the node for its element interface; for a node that is no element the expectation fails and
// the result is null.
inline ComPtr<IXMLDOMElement> AsElement(const ComPtr<IXMLDOMNode>& n)
{
    ComPtr<IXMLDOMElement> e;
    EXPECT_EQ(n.As(e), S_OK);
    return e;
}

// The UTF-16 temporary lives until the Variant is built. It passes as a terminated string, so text
// after an embedded zero is lost.
inline Variant Str(std::string_view s) { return Variant(U(s).c_str()); }

} // namespace xmltest
