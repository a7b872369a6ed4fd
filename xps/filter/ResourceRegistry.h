// The resource parts written for one job. A resource with a given key is the
// same for every page that needs it, so it is written once per job and then
// only attached to further pages. Lives as long as the filter; used only on
// the thread of the part loop.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/ResourcePartWriter.h"

#include <cstddef>
#include <map>
#include <string>

struct ResourceEntry {
    Bstr partName;          // the name under which the part was created
    ComPtr<IPartBase> part; // owned reference
};

class ResourceRegistry {
public:
    ResourceRegistry() = default;
    virtual ~ResourceRegistry() = default;
    ResourceRegistry(const ResourceRegistry&) = delete;
    ResourceRegistry& operator=(const ResourceRegistry&) = delete;

    // Writes the writer's font part the first time its key is seen in the
    // job (as an IPartFont made by the consumer) and attaches the part to
    // page with SetPagePart, on this and every later call with that key.
    // E_POINTER for a null argument; a failure of the writer or of the
    // consumer is returned and leaves no entry, so a later page tries again;
    // a failed attach is returned and the entry stays.
    HRESULT RegisterFontPart(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourcePartWriter* writer);

    // The same for a resource dictionary part (IPartResourceDictionary).
    HRESULT RegisterDictionaryPart(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourcePartWriter* writer);

    // A new copy of the part name registered under key. E_POINTER for a null
    // out, E_INVALIDARG for an empty key, E_FAIL (and a null out) for a key
    // that has no entry.
    HRESULT LookupPartName(BSTR key, BSTR* partName) const;

    // Number of distinct resources written so far.
    std::size_t Count() const noexcept { return entries_.size(); }

private:
    HRESULT Register(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourcePartWriter* writer, REFIID partIid);

    // Keys compare code unit by code unit as unsigned numbers (ordinal).
    std::map<std::u16string, ResourceEntry> entries_;
};
