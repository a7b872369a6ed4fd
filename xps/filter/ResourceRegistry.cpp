/*
 * Writes a resource into a part the first time its key turns up and attaches the stored part to
 * each page that asks. Both public registration calls end in Register and differ only in the
 * interface id they pass. Register fills entries_, and LookupPartName reads names back from it, so
 * a lookup succeeds only after a registration stored its entry.
 */
#include "xps/filter/ResourceRegistry.h"

#include "xps/filter/CXDException.h"

#include <utility>

HRESULT ResourceRegistry::RegisterFontPart(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourcePartWriter* writer)
{
    return Register(consumer, page, writer, IPartFont::iid);
}

HRESULT ResourceRegistry::RegisterDictionaryPart(IXpsDocumentConsumer* consumer, IFixedPage* page,
                                                 ResourcePartWriter* writer)
{
    return Register(consumer, page, writer, IPartResourceDictionary::iid);
}

HRESULT ResourceRegistry::Register(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourcePartWriter* writer,
                                   REFIID partIid)
{
    if (!consumer || !page || !writer)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        Bstr key;
        HRESULT hr = writer->GetKey(key.Put());
        if (FAILED(hr))
            return hr;
        std::u16string keyText(key.View());

        // Fonts and dictionaries share this map and partIid is not part of the key, so a writer's
        // keys must also differ between the two kinds.
        auto it = entries_.find(keyText);
        if (it == entries_.end()) {
            Bstr name;
            hr = writer->GetPartName(name.Put());
            if (FAILED(hr))
                return hr;

            ComPtr<IUnknown> newPart;
            ComPtr<IPrintWriteStream> stream;
            hr = consumer->GetNewEmptyPart(name.Get() ? name.Get() : u"", partIid, newPart.PutVoid(), stream.Put());
            if (FAILED(hr))
                return hr;
            // A success code with either pointer still null counts as a failure, because both are
            // used below.
            if (!newPart || !stream)
                return E_POINTER;

            hr = writer->WriteContent(newPart.Get(), stream.Get());
            // The stream is closed whatever the writer did; its own result
            // does not change the outcome.
            (void)stream->Close();
            if (FAILED(hr))
                return hr;

            ComPtr<IPartBase> part;
            hr = newPart.As(part);
            if (FAILED(hr))
                return hr;
            // The entry is stored last, once the content is written and the part has answered
            // IPartBase.
            it = entries_.emplace(std::move(keyText), ResourceEntry{std::move(name), std::move(part)}).first;
        }
        return page->SetPagePart(it->second.part.Get());
    });
}

HRESULT ResourceRegistry::LookupPartName(BSTR key, BSTR* partName) const
{
    if (!partName)
        return E_POINTER;
    *partName = nullptr;
    // SysStringLen gives 0 for a null BSTR, so a null key is refused here too.
    if (SysStringLen(key) == 0)
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        auto it = entries_.find(std::u16string(key, SysStringLen(key)));
        // Register accepts an empty part name, and such an entry is reported like a missing one.
        if (it == entries_.end() || it->second.partName.Empty())
            return E_FAIL;
        return it->second.partName.CopyTo(partName);
    });
}
