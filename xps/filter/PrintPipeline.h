// What the filter calls of the XPS print filter pipeline, and the filter
// interface it implements. The pipeline owns every part; interface pointers
// passed to a call are borrowed, those returned through out-parameters carry
// a reference for the caller.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

// Part content, read from the start. Seek origins are those of IStream
// (STREAM_SEEK_SET, _CUR, _END).
struct XPS_INTERFACE IPrintReadStream : IUnknown {
    static constexpr IID iid{0x4d47a67c, 0x66cc, 0x4430, {0x85, 0x0e, 0xda, 0xf4, 0x66, 0xfe, 0x5b, 0xc1}};
    virtual HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) = 0;
    // Reads up to cb bytes; *eof is TRUE once the end has been reached.
    virtual HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) = 0;
};

struct XPS_INTERFACE IPrintWriteStream : IUnknown {
    static constexpr IID iid{0x65bb7f1b, 0x371e, 0x4571, {0x8a, 0xc7, 0x91, 0x2f, 0x51, 0x0c, 0x1a, 0x38}};
    virtual HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) = 0;
    // Ends the content; a page's write stream replaces the page content then.
    virtual HRESULT Close() = 0;
};

struct XPS_INTERFACE IPrintReadStreamFactory : IUnknown {
    static constexpr IID iid{0xacb971e3, 0xdf8d, 0x4fc2, {0xbe, 0xe6, 0x0e, 0x27, 0x8f, 0x1c, 0x0e, 0x1f}};
    virtual HRESULT GetStream(IPrintReadStream** stream) = 0;
};

enum EXpsCompressionOptions : DWORD {
    Compression_NotCompressed = 0,
    Compression_Normal = 1,
    Compression_Small = 2,
    Compression_Fast = 3,
};

struct XPS_INTERFACE IPartBase : IUnknown {
    static constexpr IID iid{0x36d51e28, 0x369e, 0x43ba, {0xa6, 0x66, 0x95, 0x40, 0xc6, 0x2c, 0x3f, 0x58}};
    // The part name, an absolute package URI such as "/Documents/1/Pages/1.fpage".
    virtual HRESULT GetUri(BSTR* uri) = 0;
    virtual HRESULT GetStream(IPrintReadStream** stream) = 0;
    virtual HRESULT GetPartCompression(EXpsCompressionOptions* compression) = 0;
    virtual HRESULT SetPartCompression(EXpsCompressionOptions compression) = 0;
};

struct XPS_INTERFACE IPartPrintTicket : IPartBase {
    static constexpr IID iid{0x4a0f50f6, 0xf9a2, 0x41f0, {0x99, 0xe7, 0x5a, 0xe9, 0x55, 0xbe, 0x8e, 0x9e}};
};

enum EXpsFontOptions : DWORD {
    Font_Normal = 0,
    Font_Obfusticate = 1,
};

struct XPS_INTERFACE IPartFont : IPartBase {
    static constexpr IID iid{0xe07fe0ab, 0x1124, 0x43d0, {0xa8, 0x65, 0xe8, 0xff, 0xb6, 0xa3, 0xea, 0x82}};
    virtual HRESULT GetFontProperties(BSTR* contentType, EXpsFontOptions* options) = 0;
    virtual HRESULT SetFontContent(BSTR contentType) = 0;
    // Font_Obfusticate: the bytes are stored obfuscated with the GUID of the
    // part name, as the XPS format prescribes for ".odttf" parts.
    virtual HRESULT SetFontOptions(EXpsFontOptions options) = 0;
};

struct XPS_INTERFACE IPartImage : IPartBase {
    static constexpr IID iid{0x725f2e3c, 0x401a, 0x4705, {0x9d, 0xe0, 0xfe, 0x6f, 0x13, 0x53, 0xb8, 0x7f}};
    virtual HRESULT GetImageProperties(BSTR* contentType) = 0;
    virtual HRESULT SetImageContent(BSTR contentType) = 0;
};

struct XPS_INTERFACE IPartColorProfile : IPartBase {
    static constexpr IID iid{0x63cca95b, 0x7d18, 0x4762, {0xb1, 0x5e, 0x98, 0x65, 0x8a, 0xa6, 0x6a, 0xa0}};
};

struct XPS_INTERFACE IPartResourceDictionary : IPartBase {
    static constexpr IID iid{0x16cfce6d, 0xe744, 0x4fb3, {0xb4, 0x74, 0xf1, 0xd5, 0x4f, 0x02, 0x42, 0x07}};
};

struct XPS_INTERFACE IFixedPage : IPartBase {
    static constexpr IID iid{0x3d9f6448, 0x7e95, 0x4cb5, {0x94, 0xfb, 0x01, 0x80, 0xc2, 0x88, 0x3a, 0x57}};
    // ERROR_NOT_FOUND (0x80070490) when the page has no ticket.
    virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
    // A resource of the page by its part name.
    virtual HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) = 0;
    // A stream whose content replaces the page markup once it is closed.
    virtual HRESULT GetWriteStream(IPrintWriteStream** stream) = 0;
    virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
    // Makes a resource part (font, image, dictionary, colour profile)
    // available to the page: the page relates to it as a required resource.
    virtual HRESULT SetPagePart(IUnknown* part) = 0;
};

struct XPS_INTERFACE IFixedDocument : IPartBase {
    static constexpr IID iid{0xf222ca9f, 0x9968, 0x4db9, {0x81, 0xbd, 0xab, 0xaa, 0xf0, 0xd3, 0xe5, 0x5a}};
    virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
    virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
};

struct XPS_INTERFACE IFixedDocumentSequence : IPartBase {
    static constexpr IID iid{0x8028d181, 0x2c8e, 0x4d4a, {0xaa, 0x42, 0x10, 0x85, 0x87, 0xbb, 0xab, 0xa4}};
    virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
    virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
};

// The package as a whole (its start part relationships); sent first, if at all.
struct XPS_INTERFACE IXpsDocument : IUnknown {
    static constexpr IID iid{0xe8d907db, 0x62a9, 0x4a95, {0xab, 0xe7, 0xe0, 0x17, 0x63, 0xdd, 0xe3, 0x79}};
    virtual HRESULT GetThumbnail(IUnknown** thumbnail) = 0;
    virtual HRESULT SetThumbnail(IUnknown* thumbnail) = 0;
};

// Parts in document order: the sequence, then each document followed by its
// pages. *part is null when no part is left.
struct XPS_INTERFACE IXpsDocumentProvider : IUnknown {
    static constexpr IID iid{0xb8cf8530, 0x5562, 0x47c4, {0xab, 0x67, 0xb1, 0xf6, 0x9e, 0xcf, 0x96, 0x1e}};
    virtual HRESULT GetXpsPart(IUnknown** part) = 0;
};

struct XPS_INTERFACE IXpsDocumentConsumer : IUnknown {
    static constexpr IID iid{0x4368d8a2, 0x4181, 0x4a9f, {0xb2, 0x95, 0x3d, 0x9a, 0x38, 0xbb, 0x9b, 0xa0}};
    virtual HRESULT SendXpsUnknown(IUnknown* unknown) = 0;
    virtual HRESULT SendXpsDocument(IXpsDocument* document) = 0;
    virtual HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) = 0;
    virtual HRESULT SendFixedDocument(IFixedDocument* document) = 0;
    virtual HRESULT SendFixedPage(IFixedPage* page) = 0;
    virtual HRESULT CloseSender() = 0;
    // Creates a resource part under uri; riid is IPartFont::iid or
    // IPartResourceDictionary::iid. The part is written through *writeStream
    // and travels with every page that SetPagePart attaches it to.
    virtual HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** newPart, IPrintWriteStream** writeStream) = 0;
};

struct XPS_INTERFACE IInterFilterCommunicator : IUnknown {
    static constexpr IID iid{0x4daf1e69, 0x81fd, 0x462d, {0x94, 0x0f, 0x8c, 0xd3, 0xdd, 0xf5, 0x6f, 0xca}};
    // The reader answers IXpsDocumentProvider, the writer IXpsDocumentConsumer.
    virtual HRESULT RequestReader(void** reader) = 0;
    virtual HRESULT RequestWriter(void** writer) = 0;
};

struct XPS_INTERFACE IPrintPipelineManagerControl : IUnknown {
    static constexpr IID iid{0xaa3e4910, 0x5889, 0x4681, {0x91, 0xef, 0x82, 0x3a, 0xd4, 0xed, 0x4e, 0x44}};
    // reason is always null here.
    virtual HRESULT RequestShutdown(HRESULT reason, IUnknown* errorInfo) = 0;
    virtual HRESULT FilterFinished() = 0;
};

// Items: "PerUserPrintTicket" (VT_UNKNOWN answering IPrintReadStreamFactory),
// "PrinterName" (VT_BSTR), "PrinterHandle" and "UserSecurityToken" (VT_UI8
// holding a spooler handle, see platform/spooler), "JobIdentifier" (VT_UI4,
// the job's number), "PageWorkerThreads" (VT_UI4); what the watermark's
// fields say of the job: "UserName" (the job's owner), "JobName" (its title,
// when it has one) and "JobTime" (when it is processed, local
// YYYY-MM-DDTHH:MM:SS), all VT_BSTR.
struct XPS_INTERFACE IPrintPipelinePropertyBag : IUnknown {
    static constexpr IID iid{0x8b8c99dc, 0x7892, 0x4a95, {0x8a, 0x04, 0x57, 0x42, 0x2e, 0x9f, 0xbb, 0x47}};
    virtual HRESULT AddProperty(LPCWSTR name, const VARIANT* value) = 0;
    // A copy of the item; ERROR_NOT_FOUND as HRESULT for a missing one.
    virtual HRESULT GetProperty(LPCWSTR name, VARIANT* value) = 0;
    virtual BOOL DeleteProperty(LPCWSTR name) = 0;
};

struct XPS_INTERFACE IPrintPipelineFilter : IUnknown {
    static constexpr IID iid{0xcdb62fc0, 0x8bed, 0x434e, {0x86, 0xfb, 0xa2, 0xca, 0xe5, 0x5f, 0x19, 0xea}};
    virtual HRESULT InitializeFilter(IInterFilterCommunicator* communicator, IPrintPipelinePropertyBag* propertyBag,
                                     IPrintPipelineManagerControl* manager) = 0;
    virtual HRESULT ShutdownOperation() = 0;
    virtual HRESULT StartOperation() = 0;
};

// The module's entry points (exported with C linkage).
extern "C" {
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
}
