// Private to the text utilities: the one allocator of their blocks, so that
// tests can make it fail (SetTextHeapReallocForTesting).
#pragma once

#include <cstddef>

// realloc semantics; a size of 0 frees the block and returns null.
void* TextHeapResize(void* block, std::size_t size) noexcept;
