// The object that knows one resource (an embedded font, a resource
// dictionary) and writes the part that holds it. The ResourceRegistry drives
// it: it asks for the key, and only for a key it has not seen in the job asks
// for a part name, creates the part and lets the writer fill it.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "xps/filter/PrintPipeline.h"

class ResourcePartWriter {
public:
    virtual ~ResourcePartWriter() = default;

    // Writes the part's bytes to stream. part is the new part as the
    // consumer made it (an IPartFont or IPartResourceDictionary; query it for
    // what you need). Both are borrowed; the registry closes the stream
    // afterwards, whatever this returns.
    virtual HRESULT WriteContent(IUnknown* part, IPrintWriteStream* stream) = 0;

    // The registry key of the resource: equal keys mean equal content. The
    // out receives a new BSTR that the caller owns.
    virtual HRESULT GetKey(BSTR* key) = 0;

    // The name for a new part holding the resource (a package part name,
    // without the leading "/" or with it, as the consumer accepts). The out
    // receives a new BSTR that the caller owns.
    virtual HRESULT GetPartName(BSTR* partName) = 0;

protected:
    ResourcePartWriter() = default;
    ResourcePartWriter(const ResourcePartWriter&) = default;
    ResourcePartWriter& operator=(const ResourcePartWriter&) = default;
};
