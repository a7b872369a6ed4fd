// A font part and a write stream that record what the font object does to
// them. A part made with asFontPart false answers only IPartBase.
#pragma once

#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <vector>

// The setters succeed so that a caller can run its whole write path. Of what they are given, only
// the font options are kept: GetFontProperties hands them back and optionCalls counts how often
// they were set.
class FakeFontPart : public ComObjectBase<IPartFont> {
public:
    explicit FakeFontPart(bool asFontPart = true)
        : ComObjectBase<IPartFont>(asFontPart ? IPartFont::iid : IPartBase::iid)
    {
    }

    // The caller owns the newly allocated string and releases it with SysFreeString.
    HRESULT GetUri(BSTR* uri) override
    {
        *uri = SysAllocString(u"/font.odttf");
        return S_OK;
    }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }
    HRESULT GetFontProperties(BSTR* contentType, EXpsFontOptions* o) override
    {
        *contentType = nullptr;
        *o = options;
        return S_OK;
    }
    HRESULT SetFontContent(BSTR) override { return S_OK; }
    HRESULT SetFontOptions(EXpsFontOptions o) override
    {
        options = o;
        ++optionCalls;
        return S_OK;
    }

    EXpsFontOptions options = Font_Normal;
    int optionCalls = 0;
};

class FakeWriteStream : public ComObjectBase<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override
    {
        // A void pointer allows no arithmetic, so the range is taken over bytes. Successive writes
        // are appended, and bytes ends up as the whole content in writing order.
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + cb);
        // The count is optional: a caller may pass null when it does not want it.
        if (written)
            *written = cb;
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }

    std::vector<std::uint8_t> bytes;
};
