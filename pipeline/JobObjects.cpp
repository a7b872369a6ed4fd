// The objects around the filter: property bag, manager control, the
// inter-filter communicator and the default ticket's stream factory.
#include "pipeline/JobObjects.h"

#include "platform/com/ComObject.h"

#include <map>
#include <mutex>

namespace pipeline {
namespace {

class PropertyBag final : public ComObject<IPrintPipelinePropertyBag> {
public:
    ~PropertyBag() override
    {
        // VARIANT has no destructor, so destroying the map alone would leak the strings and
        // references its items hold.
        for (auto& [name, v] : items_)
            VariantClear(&v);
    }
    HRESULT AddProperty(LPCWSTR name, const VARIANT* value) override
    {
        if (!name || !value)
            return E_POINTER;
        if (!*name)
            return E_INVALIDARG;
        std::lock_guard lock(m_);
        VARIANT copy;
        VariantInit(&copy);
        // The copy is made before the map is touched, so when VariantCopy fails an earlier value
        // of the same name stays as it was.
        HRESULT hr = VariantCopy(&copy, value);
        if (FAILED(hr))
            return hr;
        auto [it, fresh] = items_.try_emplace(name, copy);
        // When the name is new, try_emplace has already stored copy. Otherwise the old value is
        // released first and copy is assigned over it. Either way the item takes over what copy
        // holds, so copy must not be cleared here.
        if (!fresh) {
            VariantClear(&it->second);
            it->second = copy;
        }
        return S_OK;
    }
    HRESULT GetProperty(LPCWSTR name, VARIANT* value) override
    {
        if (!name || !value)
            return E_POINTER;
        // The caller's VARIANT is set to empty without being released, so it must not hold a value
        // on entry. A name that is not found leaves it empty.
        VariantInit(value);
        std::lock_guard lock(m_);
        auto it = items_.find(name);
        if (it == items_.end())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return VariantCopy(value, &it->second);
    }
    BOOL DeleteProperty(LPCWSTR name) override
    {
        if (!name)
            return FALSE;
        std::lock_guard lock(m_);
        auto it = items_.find(name);
        if (it == items_.end())
            return FALSE;
        // Has to come before erase, which drops the struct without releasing its contents.
        VariantClear(&it->second);
        items_.erase(it);
        return TRUE;
    }

private:
    std::mutex m_;
    std::map<std::u16string, VARIANT> items_;
};

class TicketFactory final : public ComObject<IPrintReadStreamFactory> {
public:
    explicit TicketFactory(std::string bytes) : bytes_(std::move(bytes)) {}
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        if (!stream)
            return E_POINTER;
        *stream = nullptr;
        // No exception may cross the COM boundary, so whatever making the stream throws is
        // returned as E_OUTOFMEMORY, with the stream pointer still null.
        try {
            *stream = MakeMemoryReadStream(bytes_).Detach();
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

private:
    std::string bytes_;
};

class Manager final : public ComObject<IPrintPipelineManagerControl> {
public:
    explicit Manager(std::shared_ptr<ManagerRecord> record) : record_(std::move(record)) {}
    HRESULT RequestShutdown(HRESULT reason, IUnknown*) override
    {
        bool expected = false;
        // The exchange succeeds for the first request alone. If a filter asks with E_ABORT and
        // then with E_FAIL, E_ABORT stays the reason, and both calls return S_OK.
        if (record_->shutdownRequested.compare_exchange_strong(expected, true))
            record_->shutdownReason = reason;
        return S_OK;
    }
    HRESULT FilterFinished() override
    {
        record_->finished.fetch_add(1);
        return S_OK;
    }

private:
    // Shared with whoever made the manager, so the record can still be read after the filter has
    // released the manager, and written if the filter keeps it longer.
    std::shared_ptr<ManagerRecord> record_;
};

class Communicator final : public ComObject<IInterFilterCommunicator> {
public:
    Communicator(ComPtr<IXpsDocumentProvider> provider, ComPtr<IXpsDocumentConsumer> consumer)
        : provider_(std::move(provider)), consumer_(std::move(consumer))
    {
    }
    HRESULT RequestReader(void** reader) override
    {
        if (!reader)
            return E_POINTER;
        *reader = nullptr;
        // The pointer is fetched with its own type and then converted to IUnknown, because a void
        // pointer loses its type: the caller has to read it back as IUnknown and query for the
        // interface it wants.
        IXpsDocumentProvider* p = nullptr;
        HRESULT hr = provider_.CopyTo(&p);
        *reader = static_cast<IUnknown*>(p);
        return hr;
    }
    HRESULT RequestWriter(void** writer) override
    {
        if (!writer)
            return E_POINTER;
        *writer = nullptr;
        IXpsDocumentConsumer* c = nullptr;
        HRESULT hr = consumer_.CopyTo(&c);
        *writer = static_cast<IUnknown*>(c);
        return hr;
    }

private:
    ComPtr<IXpsDocumentProvider> provider_;
    ComPtr<IXpsDocumentConsumer> consumer_;
};

} // namespace

ComPtr<IPrintPipelinePropertyBag> MakePropertyBag()
{
    ComPtr<IPrintPipelinePropertyBag> b;
    // Attach takes over the reference the new object starts with and adds none, so the object goes
    // away when its last holder releases it.
    b.Attach(new PropertyBag());
    return b;
}

ComPtr<IPrintReadStreamFactory> MakeTicketFactory(std::string bytes)
{
    ComPtr<IPrintReadStreamFactory> f;
    f.Attach(new TicketFactory(std::move(bytes)));
    return f;
}

ComPtr<IPrintPipelineManagerControl> MakeManager(std::shared_ptr<ManagerRecord> record)
{
    ComPtr<IPrintPipelineManagerControl> m;
    m.Attach(new Manager(std::move(record)));
    return m;
}

ComPtr<IInterFilterCommunicator> MakeCommunicator(ComPtr<IXpsDocumentProvider> provider,
                                                  ComPtr<IXpsDocumentConsumer> consumer)
{
    ComPtr<IInterFilterCommunicator> c;
    c.Attach(new Communicator(std::move(provider), std::move(consumer)));
    return c;
}

} // namespace pipeline
