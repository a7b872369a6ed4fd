// Part objects and their read and write streams.
#include "pipeline/FileDescriptor.h"
#include "pipeline/JobContext.h"
#include "pipeline/PartName.h"
#include "platform/com/ComObject.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace pipeline {
namespace {

constexpr std::string_view kCtColorProfile = "application/vnd.ms-color.iccprofile";

// ---- Read streams -------------------------------------------------------------

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // May give fewer bytes than asked for; the callers loop and take 0 as the end.
    virtual std::size_t Read(void* buffer, std::size_t cb) = 0;
    // The only way back: ReadStream reaches an earlier position by rewinding and reading forward
    // again.
    virtual void Rewind() = 0;
    virtual std::uint64_t Size() const = 0;
};

class InputSource final : public ByteSource {
public:
    InputSource(const PackageReader& in, const PackagePart& part) : reader_(in, part) {}
    std::size_t Read(void* buffer, std::size_t cb) override { return reader_.Read(buffer, cb); }
    void Rewind() override { reader_.Rewind(); }
    std::uint64_t Size() const override { return reader_.Size(); }

private:
    PartReader reader_;
};

// Reads with pread through a descriptor of its own, at the range's offset plus its own position,
// so several sources over one spool file do not move each other's place.
class SpoolSource final : public ByteSource {
public:
    // An empty range opens no file: fd_ holds -1, and Read returns 0 before it would use it.
    SpoolSource(SpoolRange range, std::string name)
        : range_(std::move(range)), name_(std::move(name)),
          fd_(range_.size ? ::open(range_.path.c_str(), O_RDONLY | O_CLOEXEC) : -1)
    {
        if (range_.size && fd_.Get() < 0)
            throw PipelineError(STG_E_READFAULT, FailureKind::Io, name_, "cannot reopen the spooled part");
    }
    std::size_t Read(void* buffer, std::size_t cb) override
    {
        std::uint64_t left = range_.size - pos_;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cb, left));
        if (want == 0)
            return 0;
        ssize_t k;
        do {
            k = ::pread(fd_.Get(), buffer, want, static_cast<off_t>(range_.offset + pos_));
        } while (k < 0 && errno == EINTR);
        // A result of 0 is an error here too: want is within the range, so the file is shorter
        // than the range says. A short read is fine, since pos_ moves by what came.
        if (k <= 0)
            throw PipelineError(STG_E_READFAULT, FailureKind::Io, name_, "cannot read the spooled part");
        pos_ += static_cast<std::uint64_t>(k);
        return static_cast<std::size_t>(k);
    }
    void Rewind() override { pos_ = 0; }
    std::uint64_t Size() const override { return range_.size; }

private:
    // Has to stay declared before fd_, whose initialiser reads it.
    SpoolRange range_;
    std::string name_;
    FileDescriptor fd_;
    std::uint64_t pos_ = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t Read(void* buffer, std::size_t cb) override
    {
        // pos_ cannot pass the size, so the subtraction does not wrap, and at the end n is 0.
        std::size_t n = std::min(cb, bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    void Rewind() override { pos_ = 0; }
    std::uint64_t Size() const override { return bytes_.size(); }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

// Gives a forward-only ByteSource a seekable position. pos_ is the caller's position and equals
// the source's while it is inside the content; after a seek to or past the end the source stays
// where it was.
class ReadStream final : public ComObject<IPrintReadStream> {
public:
    // keepAlive holds the job (and so the input archive) while the stream lives.
    ReadStream(std::unique_ptr<ByteSource> source, std::shared_ptr<JobContext> keepAlive, std::string name)
        : source_(std::move(source)), job_(std::move(keepAlive)), name_(std::move(name))
    {
    }

    HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override
    {
        return Guard([&]() -> HRESULT {
            // The sum is made in floating point, so no offset can overflow it before the range
            // check. An unknown origin gives a base of -1 and is refused.
            long double base = origin == 0   ? 0.0L
                               : origin == 1 ? static_cast<long double>(pos_)
                               : origin == 2 ? static_cast<long double>(source_->Size())
                                             : -1.0L;
            if (base < 0)
                return STG_E_INVALIDFUNCTION;
            long double target = base + static_cast<long double>(offset);
            if (target < 0 || target > static_cast<long double>(UINT64_MAX / 2))
                return STG_E_INVALIDFUNCTION;
            auto want = static_cast<std::uint64_t>(target);
            // At or past the end nothing is read: the source is wound back
            // at the next seek before it.
            if (want >= source_->Size()) {
                pos_ = want;
                if (newPosition)
                    *newPosition = pos_;
                return S_OK;
            }
            // Also covers the return from past the end. With a size of 100, a seek to 150 only
            // sets pos_; a seek to 20 then finds 20 < 150, rewinds and reads 20 bytes forward.
            if (want < pos_) {
                source_->Rewind();
                pos_ = 0;
            }
            // Forward by reading; a position past the end reads nothing.
            unsigned char scratch[16384];
            while (pos_ < want && pos_ < source_->Size()) {
                std::size_t k = source_->Read(
                    scratch, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, want - pos_)));
                if (k == 0)
                    break;
                pos_ += k;
            }
            pos_ = want;
            if (newPosition)
                *newPosition = pos_;
            return S_OK;
        });
    }

    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        if (read)
            *read = 0;
        if (eof)
            *eof = FALSE;
        if (!buffer && cb)
            return E_POINTER;
        return Guard([&]() -> HRESULT {
            std::size_t done = 0;
            // Past the end the source may still stand at an earlier place, and reading it would
            // return bytes that do not belong to pos_.
            if (pos_ < source_->Size()) {
                auto* out = static_cast<unsigned char*>(buffer);
                // Goes on until cb is filled, so a shorter count tells the caller that the source
                // ended.
                while (done < cb) {
                    std::size_t k = source_->Read(out + done, cb - done);
                    if (k == 0)
                        break;
                    done += k;
                }
            }
            pos_ += done;
            if (read)
                *read = static_cast<ULONG>(done);
            // Reported together with the last bytes, not by a later empty read: with a size of 100
            // and pos_ at 60, reading 40 bytes already sets eof.
            if (eof)
                *eof = pos_ >= source_->Size() ? TRUE : FALSE;
            return S_OK;
        });
    }

private:
    // Keeps exceptions from crossing the COM interface. The job's own Guard does it where there is
    // a job; a stream without one, as MakeMemoryReadStream makes, maps them to an HRESULT here.
    template <class F>
    HRESULT Guard(F&& f) noexcept
    {
        if (job_)
            return job_->Guard(name_, f);
        try {
            return f();
        } catch (const PipelineError& e) {
            return e.Hr();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }

    std::unique_ptr<ByteSource> source_;
    std::shared_ptr<JobContext> job_;
    std::string name_;
    std::uint64_t pos_ = 0;
};

// ---- Write stream -------------------------------------------------------------

// A page's content is held in memory up to kMaxHeldPage and deflated when
// the stream closes (on the thread that closes it, which may be a worker of
// the filter), so the spool never holds pages; past that size it goes on
// in a spool file of its own. Other parts are spooled.
class WriteStream final : public ComObject<IPrintWriteStream> {
public:
    WriteStream(PartCore& owner, ComPtr<IUnknown> ownerRef) : owner_(owner), ownerRef_(std::move(ownerRef))
    {
        if (owner_.kind == PartKind::Page) {
            held_ = true;
        } else {
            SpoolDirectory& spool = *owner_.job->spool;
            // When the tail of the spool cannot be claimed, the part goes to a new file of its
            // own, starting at offset 0.
            if (spool.ClaimTail(&range_, &fd_)) {
                tail_ = true;
            } else {
                range_ = SpoolRange{spool.NewFile(&fd_), 0, 0};
            }
        }
        // Set after the steps that can throw. A constructor that throws runs no destructor, so
        // nothing would clear the flag again.
        owner_.streamOpen = true;
    }
    ~WriteStream() override
    {
        // Released without Close: what was written is dropped.
        if (!closed_)
            Finish(false);
    }

    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override
    {
        if (written)
            *written = 0;
        if (!buffer && cb)
            return E_POINTER;
        if (closed_)
            return E_UNEXPECTED;
        return owner_.job->Guard(owner_.name, [&]() -> HRESULT {
            // Once the job has ended the spool has closed the shared descriptor, and its number
            // may by then belong to another file.
            if ((tail_ || held_) && !owner_.job->spool->Alive())
                throw PipelineError(E_UNEXPECTED, FailureKind::Filter, owner_.name, "written after the job ended");
            // range_.size counts bytes held in memory as well as spooled ones, so the limit covers
            // both. A refused write has stored nothing.
            if (range_.size + cb > owner_.job->settings.limits.maxPartSize)
                throw PipelineError(STG_E_MEDIUMFULL, FailureKind::Filter, owner_.name,
                                    "written part exceeds the part size limit");
            // Checked before the append, so bytes_ does not grow past kMaxHeldPage. A single first
            // write above that size spills nothing and goes straight to the file.
            if (held_ && range_.size + cb > kMaxHeldPage)
                Spill();
            if (held_) {
                bytes_.append(static_cast<const char*>(buffer), cb);
            } else {
                try {
                    WriteAllAt(fd_, buffer, cb, range_.offset + range_.size, owner_.name);
                } catch (const PipelineError& e) {
                    // Only errors with a system code are raised anew, naming the spool directory;
                    // others pass unchanged.
                    if (!e.Failure().sysError)
                        throw;
                    ThrowSystemError(e.Failure().sysError, owner_.job->spool->Base(),
                                     "spooling " + owner_.name + " in the temporary directory");
                }
            }
            // Moved on only after the bytes are stored, so a failed write is not counted and the
            // next one goes to the same position.
            range_.size += cb;
            if (written)
                *written = cb;
            return S_OK;
        });
    }

    HRESULT Close() override
    {
        if (closed_)
            return S_OK;
        return owner_.job->Guard(owner_.name, [&]() -> HRESULT {
            Finish(true);
            return S_OK;
        });
    }

private:
    // From memory to a spool file of the page's own.
    void Spill()
    {
        range_ = SpoolRange{owner_.job->spool->NewFile(&fd_), 0, 0};
        held_ = false;
        WriteAllAt(fd_, bytes_.data(), bytes_.size(), 0, owner_.name);
        // What follows is written after what was held.
        range_.size = bytes_.size();
        // The swap gives the memory back; clear() would keep the capacity.
        std::string().swap(bytes_);
    }

    // Gives back the descriptor, then hands what was written to the part. With keep set, just one
    // of content, deflatedContent and heldContent is filled; without it, the part's earlier
    // content stays as it was.
    void Finish(bool keep)
    {
        // Set first: if a later step throws, the destructor must not run this again and close the
        // descriptor or release the tail twice.
        closed_ = true;
        SpoolDirectory& spool = *owner_.job->spool;
        // The shared descriptor belongs to the spool, which closes it itself
        // when the job has ended.
        if (tail_) {
            if (spool.Alive())
                spool.ReleaseTail(range_.size);
        } else if (fd_ >= 0) {
            ::close(fd_);
        }
        owner_.streamOpen = false;
        if (!keep)
            return;
        owner_.obfuscated = false;
        owner_.deflatedContent.reset();
        owner_.heldContent.reset();
        if (held_) {
            owner_.content.reset();
            // ZIP item names have no leading '/', hence the substr(1). An empty page, or one set
            // to no compression, is held as plain bytes.
            if (!bytes_.empty() && owner_.compression != Compression_NotCompressed)
                owner_.deflatedContent = ZipWriter::DeflateBytes(owner_.name.substr(1), bytes_.data(), bytes_.size());
            else
                owner_.heldContent = std::move(bytes_);
        } else {
            owner_.content = range_;
        }
        if (owner_.kind == PartKind::Page)
            DeflatePlannedRels(owner_);
        // Comes last because it needs the page's content and planned relationships in place.
        if (owner_.sendPending)
            FinishPendingPage(owner_);
    }

    PartCore& owner_;
    // Holds the part object, and with it owner_, for as long as the stream lives.
    ComPtr<IUnknown> ownerRef_;
    SpoolRange range_;
    std::string bytes_;
    int fd_ = -1;
    // fd_ then belongs to the spool and is given back with ReleaseTail, not closed here.
    bool tail_ = false;
    bool held_ = false;
    bool closed_ = false;
};

// ---- Part objects -------------------------------------------------------------

template <class I, class... Bases>
class PartObject : public ComObject<I, Bases..., IPartBase>, public PartCore {
public:
    using Interface = I;
    PartObject(std::shared_ptr<JobContext> job, PartKind kind, std::string name, const PackagePart* input)
        : PartCore(std::move(job), kind, std::move(name), input)
    {
    }

    HRESULT GetUri(BSTR* uri) override
    {
        if (!uri)
            return E_POINTER;
        *uri = nullptr;
        return Bstr::FromUtf8(name).CopyTo(uri);
    }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        if (!stream)
            return E_POINTER;
        *stream = nullptr;
        return job->Guard(name, [&]() -> HRESULT {
            // A ticket made by MakeTicketFromBytes can have both an input part and content, and
            // then its content is read. A part with neither reads as an empty stream.
            std::unique_ptr<ByteSource> src;
            // A page reads its original markup; parts made here read what was
            // written. Readers of the input run on any thread, so a filter may
            // read a page's stream on another.
            if (kind == PartKind::Page && source)
                src = std::make_unique<SpoolSource>(*source, name);
            else if (input && (kind == PartKind::Page || !content))
                src = std::make_unique<InputSource>(*job->in, *input);
            else if (content)
                src = std::make_unique<SpoolSource>(*content, name);
            else
                src = std::make_unique<MemorySource>(std::string());
            *stream = new ReadStream(std::move(src), job, name);
            return S_OK;
        });
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        if (!c)
            return E_POINTER;
        *c = compression;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions c) override
    {
        if (c > Compression_Fast)
            return E_INVALIDARG;
        // Finish looks at this when a page's stream closes, to choose between deflating and
        // keeping plain bytes, so it has to be set before then to count there.
        compression = c;
        return S_OK;
    }

protected:
    ComPtr<IUnknown> Self() { return ComPtr<IUnknown>(static_cast<I*>(this)); }

    HRESULT GetTicket(IPartPrintTicket** out)
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!ticket)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return QueryInterfaceAs(ticket.Get(), out);
    }
    HRESULT SetTicket(IPartPrintTicket* t)
    {
        if (!t)
            return E_POINTER;
        // A caller's own implementation of the interface has no PartCore and is refused, as is a
        // part of another kind.
        PartCore* core = CoreOf(t);
        if (!core || core->kind != PartKind::Ticket)
            return E_INVALIDARG;
        // The change is judged by part name: setting the same ticket again does not raise the
        // flag, and an earlier change stays marked.
        PartCore* old = ticket ? CoreOf(ticket.Get()) : nullptr;
        if (!old || old->name != core->name)
            ticketChanged = true;
        ticket.Assign(t);
        return S_OK;
    }
};

class SequenceObject final : public PartObject<IFixedDocumentSequence> {
public:
    using PartObject::PartObject;
    HRESULT GetPrintTicket(IPartPrintTicket** t) override { return GetTicket(t); }
    HRESULT SetPrintTicket(IPartPrintTicket* t) override { return SetTicket(t); }
};

class DocumentObject final : public PartObject<IFixedDocument> {
public:
    using PartObject::PartObject;
    HRESULT GetPrintTicket(IPartPrintTicket** t) override { return GetTicket(t); }
    HRESULT SetPrintTicket(IPartPrintTicket* t) override { return SetTicket(t); }
};

class PageObject final : public PartObject<IFixedPage> {
public:
    using PartObject::PartObject;
    HRESULT GetPrintTicket(IPartPrintTicket** t) override { return GetTicket(t); }
    HRESULT SetPrintTicket(IPartPrintTicket* t) override { return SetTicket(t); }

    HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) override
    {
        if (!part || !uri)
            return E_POINTER;
        *part = nullptr;
        return job->Guard(name, [&]() -> HRESULT {
            std::string ref = Utf16ToUtf8(uri);
            // Relative to the page itself: from "/Documents/1/Pages/1.fpage", "../Resources/a.ttf"
            // gives "/Documents/1/Resources/a.ttf". The reason is not asked for, since the caller
            // gets only a code.
            auto resolved = ResolvePartReference(name, ref, nullptr);
            if (!resolved)
                return E_INVALIDARG;
            // Made once, so that the loop can compare each resource's name without building a key
            // for it.
            std::string key = PartNameKey(*resolved);
            for (const auto& r : resources) {
                if (IsPartNameKeyOf(CoreOf(r.Get())->name, key))
                    return r.CopyTo(part);
            }
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        });
    }

    HRESULT GetWriteStream(IPrintWriteStream** stream) override
    {
        if (!stream)
            return E_POINTER;
        *stream = nullptr;
        // One write stream at a time: the flag is set by the stream's constructor and cleared by
        // its Finish.
        if (streamOpen)
            return E_UNEXPECTED;
        return job->Guard(name, [&]() -> HRESULT {
            // Held here until planning has succeeded. If PlanPageRels throws, the stream is
            // released without Close, which drops it and clears streamOpen, so the caller can try
            // again.
            ComPtr<IPrintWriteStream> made = MakeWriteStream(*this, Self());
            if (!plannedRels)
                PlanPageRels(*this);
            *stream = made.Detach();
            return S_OK;
        });
    }

    HRESULT SetPagePart(IUnknown* part) override
    {
        if (!part)
            return E_POINTER;
        PartCore* core = CoreOf(part);
        // A part made for another job is refused, since it reads from that job's package and
        // spool.
        if (!core || core->job != job ||
            (core->kind != PartKind::Font && core->kind != PartKind::Image && core->kind != PartKind::Dictionary &&
             core->kind != PartKind::ColorProfile))
            return E_INVALIDARG;
        return job->Guard(name, [&]() -> HRESULT {
            std::string key = PartNameKey(core->name);
            for (const auto& r : resources) {
                // An equivalent name counts as already set: the call succeeds, the first object
                // stays and nothing is added.
                if (IsPartNameKeyOf(CoreOf(r.Get())->name, key))
                    return S_OK;
            }
            resources.emplace_back(part);
            // Kept apart from the resources that came with the input, which AttachInputRelations
            // puts only into resources.
            addedResources.push_back(core->name);
            return S_OK;
        });
    }
};

class TicketObject final : public PartObject<IPartPrintTicket> {
public:
    using PartObject::PartObject;
};

class FontObject final : public PartObject<IPartFont> {
public:
    using PartObject::PartObject;
    HRESULT GetFontProperties(BSTR* type, EXpsFontOptions* options) override
    {
        if (!type || !options)
            return E_POINTER;
        *type = nullptr;
        *options = fontOptions;
        return Bstr::FromUtf8(contentType).CopyTo(type);
    }
    HRESULT SetFontContent(BSTR type) override
    {
        // SysStringLen gives 0 for null, so null and empty strings are refused alike.
        if (SysStringLen(type) == 0)
            return E_INVALIDARG;
        return job->Guard(name, [&]() -> HRESULT {
            contentType = Utf16ToUtf8({type, SysStringLen(type)});
            return S_OK;
        });
    }
    HRESULT SetFontOptions(EXpsFontOptions options) override
    {
        if (options != Font_Normal && options != Font_Obfusticate)
            return E_INVALIDARG;
        // Input fonts keep their stored form.
        if (input)
            return options == Font_Normal || contentType == kCtObfuscatedFont ? S_OK : E_UNEXPECTED;
        // Only fonts without an input part get here; for an input font an S_OK above leaves
        // fontOptions as it was.
        fontOptions = options;
        return S_OK;
    }
};

class ImageObject final : public PartObject<IPartImage> {
public:
    using PartObject::PartObject;
    HRESULT GetImageProperties(BSTR* type) override
    {
        if (!type)
            return E_POINTER;
        *type = nullptr;
        return Bstr::FromUtf8(contentType).CopyTo(type);
    }
    HRESULT SetImageContent(BSTR type) override
    {
        if (SysStringLen(type) == 0)
            return E_INVALIDARG;
        return job->Guard(name, [&]() -> HRESULT {
            contentType = Utf16ToUtf8({type, SysStringLen(type)});
            return S_OK;
        });
    }
};

class DictionaryObject final : public PartObject<IPartResourceDictionary> {
public:
    using PartObject::PartObject;
};

class ProfileObject final : public PartObject<IPartColorProfile> {
public:
    using PartObject::PartObject;
};

class OtherObject final : public PartObject<IPartBase> {
public:
    using PartObject::PartObject;
};

// The package as a whole, as a PartCore named "/", the same name that RelationshipsPartName and
// RelationshipsSourceName use for it.
class XpsDocumentObject final : public ComObject<IXpsDocument>, public PartCore {
public:
    explicit XpsDocumentObject(std::shared_ptr<JobContext> j) : PartCore(std::move(j), PartKind::Other, "/", nullptr) {}
    HRESULT GetThumbnail(IUnknown** thumbnail) override
    {
        if (!thumbnail)
            return E_POINTER;
        *thumbnail = nullptr;
        return job->Guard("/_rels/.rels", [&]() -> HRESULT {
            for (const auto& r : job->in->PackageRelationships()) {
                if (!r.external && r.type == kRelThumbnail) {
                    // A relationship whose target is not in the package is passed over and the
                    // search goes on. Each successful call makes a new object.
                    if (const PackagePart* p = job->in->Find(r.target)) {
                        *thumbnail = MakeInputPart(job, PartKind::Image, *p).Detach();
                        return S_OK;
                    }
                }
            }
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        });
    }
    HRESULT SetThumbnail(IUnknown*) override { return E_NOTIMPL; }
};

template <class T>
ComPtr<IUnknown> Make(const std::shared_ptr<JobContext>& job, PartKind kind, std::string name, const PackagePart* input)
{
    auto* obj = new T(job, kind, std::move(name), input);
    ComPtr<IUnknown> out;
    // The cast through Interface picks one of the possible IUnknown bases. Attach takes over the
    // reference the new object starts with, where an ordinary assignment would add another.
    out.Attach(static_cast<IUnknown*>(static_cast<typename T::Interface*>(obj)));
    return out;
}

ComPtr<IUnknown> MakeOfKind(const std::shared_ptr<JobContext>& job, PartKind kind, std::string name,
                            const PackagePart* input)
{
    switch (kind) {
    case PartKind::Sequence:
        return Make<SequenceObject>(job, kind, std::move(name), input);
    case PartKind::Document:
        return Make<DocumentObject>(job, kind, std::move(name), input);
    case PartKind::Page:
        return Make<PageObject>(job, kind, std::move(name), input);
    case PartKind::Ticket:
        return Make<TicketObject>(job, kind, std::move(name), input);
    case PartKind::Font:
        return Make<FontObject>(job, kind, std::move(name), input);
    case PartKind::Image:
        return Make<ImageObject>(job, kind, std::move(name), input);
    case PartKind::Dictionary:
        return Make<DictionaryObject>(job, kind, std::move(name), input);
    case PartKind::ColorProfile:
        return Make<ProfileObject>(job, kind, std::move(name), input);
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    case PartKind::Other:
        break;
    }
    return Make<OtherObject>(job, kind, std::move(name), input);
}

} // namespace

bool JobContext::IsStructural(const std::string& name) const
{
    if (const PackagePart* part = in ? in->Find(name) : nullptr) {
        // Find returns a pointer into the array of Parts(), so the difference is the part's index:
        // the third part gives 2. structure runs parallel to that array and may be shorter.
        const auto i = static_cast<std::size_t>(part - in->Parts().data());
        if (i < structure.size() && structure[i])
            return true;
    }
    // Applies to names that are not in the input as well. The literal is in key form, in lower
    // case, as IsPartNameKeyOf requires.
    return IsPartNameKeyOf(name, "/[content_types].xml") || RelationshipsSourceName(name);
}

// PartCore is no base of the interfaces, so dynamic_cast has to cross over through the object's
// real type. It gives null for an object of another class, which callers use to refuse foreign
// parts.
PartCore* CoreOf(IUnknown* part) { return part ? dynamic_cast<PartCore*>(part) : nullptr; }

PartKind ResourceKindOf(const std::string& contentType)
{
    if (contentType == kCtObfuscatedFont || contentType == kCtFont ||
        contentType.starts_with("application/vnd.ms-opentype") || contentType.starts_with("application/x-font") ||
        contentType.starts_with("font/"))
        return PartKind::Font;
    if (contentType.starts_with("image/"))
        return PartKind::Image;
    if (contentType == kCtResourceDictionary)
        return PartKind::Dictionary;
    if (contentType == kCtColorProfile)
        return PartKind::ColorProfile;
    // SetPagePart refuses parts of this kind, but AttachInputRelations keeps them as resources
    // when the input names them so.
    return PartKind::Other;
}

// The object keeps a pointer to part, so part must be an entry of the job's input package and not
// a temporary copy; the object holds the job.
ComPtr<IUnknown> MakeInputPart(const std::shared_ptr<JobContext>& job, PartKind kind, const PackagePart& part)
{
    ComPtr<IUnknown> obj = MakeOfKind(job, kind, part.name, &part);
    CoreOf(obj.Get())->contentType = job->in->ContentTypeOf(part.name);
    return obj;
}

ComPtr<IUnknown> MakeNewPart(const std::shared_ptr<JobContext>& job, PartKind kind, std::string name)
{
    ComPtr<IUnknown> obj = MakeOfKind(job, kind, std::move(name), nullptr);
    PartCore* core = CoreOf(obj.Get());
    // The other kinds get no type here; an image receives its own through SetImageContent.
    if (kind == PartKind::Font)
        core->contentType = std::string(kCtFont);
    else if (kind == PartKind::Dictionary)
        core->contentType = std::string(kCtResourceDictionary);
    else if (kind == PartKind::Ticket)
        core->contentType = std::string(kCtPrintTicket);
    // A new part has no relationships in the input, so LoadRels must have nothing left to do.
    core->relsRead = true;
    return obj;
}

ComPtr<IUnknown> MakeTicketFromBytes(const std::shared_ptr<JobContext>& job, std::string name, const std::string& bytes)
{
    // Looked up before name is moved from below. The result may be null, when the ticket has no
    // counterpart in the input.
    const PackagePart* input = job->in->Find(name);
    ComPtr<IUnknown> obj = MakeOfKind(job, PartKind::Ticket, std::move(name), input);
    PartCore* core = CoreOf(obj.Get());
    core->contentType = std::string(kCtPrintTicket);
    // The bytes take precedence over the input part, because GetStream prefers content for parts
    // other than pages.
    core->content = job->spool->Append(bytes.data(), bytes.size());
    return obj;
}

ComPtr<IUnknown> MakeXpsDocument(const std::shared_ptr<JobContext>& job)
{
    ComPtr<IUnknown> out;
    out.Attach(static_cast<IXpsDocument*>(new XpsDocumentObject(job)));
    return out;
}

void LoadRels(PartCore& core)
{
    if (core.relsRead)
        return;
    // Set before the read, so that the relationships are read at most once even when reading
    // throws.
    core.relsRead = true;
    if (core.input)
        core.rels = core.job->in->ReadRelationships(core.name);
}

// Makes objects for the tickets and resources that the input's relationships name. It has to run
// once for a part: a second run would add the resources again and take the ticket already there
// for a duplicate.
void AttachInputRelations(PartCore& core)
{
    LoadRels(core);
    JobContext& job = *core.job;
    for (const auto& r : core.rels) {
        if (r.external)
            continue;
        const PackagePart* target = job.in->Find(r.target);
        if (!target)
            continue;
        // Both the plain and the Oxps form of each relationship type are accepted.
        bool ticket = IsRelType(r.type, kRelPrintTicket, kRelPrintTicketOxps);
        bool resource = IsRelType(r.type, kRelRequiredResource, kRelRequiredResourceOxps);
        // Content types, relationships and parts marked in structure must not double as a ticket
        // or resource. For parts other than pages, resource relationships have no effect, so they
        // are not refused either.
        if ((ticket || (resource && core.kind == PartKind::Page)) && job.IsStructural(target->name))
            ThrowBadInput(kHrBadData, RelationshipsPartName(core.name),
                          "relationship " + r.id + " makes " + target->name + " a ticket or resource");
        if (ticket) {
            if (core.ticket)
                ThrowBadInput(kHrBadData, RelationshipsPartName(core.name), "more than one print ticket");
            core.ticket = MakeInputPart(core.job, PartKind::Ticket, *target);
        } else if (core.kind == PartKind::Page && resource) {
            // The relationship says only that the part is a resource; its content type decides
            // which kind of object it becomes.
            PartKind kind = ResourceKindOf(job.in->ContentTypeOf(target->name));
            core.resources.push_back(MakeInputPart(core.job, kind, *target));
        }
    }
}

// ref must refer to the object that part belongs to, as it is what keeps part alive while the
// stream is open.
ComPtr<IPrintWriteStream> MakeWriteStream(PartCore& part, ComPtr<IUnknown> ref)
{
    ComPtr<IPrintWriteStream> s;
    s.Attach(new WriteStream(part, std::move(ref)));
    return s;
}

// No job stands behind this stream, so it owns its bytes, can outlive a job and handles exceptions
// in its own Guard.
ComPtr<IPrintReadStream> MakeMemoryReadStream(std::string bytes)
{
    ComPtr<IPrintReadStream> s;
    s.Attach(new ReadStream(std::make_unique<MemorySource>(std::move(bytes)), nullptr, "PerUserPrintTicket"));
    return s;
}

} // namespace pipeline
