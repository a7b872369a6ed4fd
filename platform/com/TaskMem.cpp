/*
 * Maps the task allocator onto the C heap; a zero size becomes one byte, so that a null result
 * means failure and not an empty block.
 */
#include "platform/com/TaskMem.h"

#include <cstdlib>

void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }
void* CoTaskMemRealloc(void* p, std::size_t size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }
