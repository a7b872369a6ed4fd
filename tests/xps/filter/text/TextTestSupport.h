// Helpers shared by the text utility tests.
#pragma once

#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

// The HRESULT that f raises as CXDException, or S_OK when it raises nothing.
template <class F>
HRESULT RaisedBy(F&& f)
{
    try {
        f();
    } catch (const CXDException& e) {
        return e.Hr();
    }
    return S_OK;
}

inline std::u16string Text(const HeapString& s) { return s.Data() ? std::u16string(s.Data()) : std::u16string(); }

// Makes the text allocator refuse every request that grows or creates a
// block while it lives; giving blocks back still works.
class RefusingHeap {
public:
    RefusingHeap() { SetTextHeapReallocForTesting(&Refuse); }
    ~RefusingHeap() { SetTextHeapReallocForTesting(nullptr); }
    RefusingHeap(const RefusingHeap&) = delete;
    RefusingHeap& operator=(const RefusingHeap&) = delete;

private:
    static void* Refuse(void* block, std::size_t size)
    {
        if (size == 0)
            std::free(block);
        return nullptr;
    }
};
