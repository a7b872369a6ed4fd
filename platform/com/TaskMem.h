// The COM task allocator: blocks handed across interfaces and freed by the
// receiver with CoTaskMemFree.
#pragma once

#include <cstddef>

void* CoTaskMemAlloc(std::size_t size);
void* CoTaskMemRealloc(void* p, std::size_t size);
void CoTaskMemFree(void* p);
