/*
 * Keeps a zero-terminated UTF-16 text in one heap block, with the capacity stored in the eight
 * bytes before the first character; the handle points at the characters, and a null handle is an
 * empty string without a block. Reserve is where blocks are made and grown, and it may move them,
 * so the editing methods reserve first and compute addresses from handle_ afterwards. The length
 * is not stored but counted up to the first zero, so each edit has to leave a terminator in place.
 */
#include "xps/filter/text/HeapString.h"

#include "platform/com/Hresult.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/TextHeap.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint64_t kInitialCapacity = 128;
constexpr std::size_t kHeaderBytes = sizeof(std::uint64_t);
// The count limit is one lower to leave a place for the terminator. Reserve doubles from 128, so
// 2^30 units is the largest capacity that passes as room; the next step, 2^31, is refused.
constexpr std::uint64_t kMaxRoom = 0x7FFFFFFF;
constexpr std::uint64_t kMaxCount = 0x7FFFFFFE;

// Shared by the whole process; null means the C heap. Change it only while no string holds a
// block, since a block is resized and freed by whichever function is set at that time.
TextHeapRealloc gRealloc = nullptr;

std::size_t U16Length(const char16_t* s) noexcept
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

unsigned char* BlockOf(char16_t* handle) noexcept { return reinterpret_cast<unsigned char*>(handle) - kHeaderBytes; }

// Counts char16_t units with the terminator but without the header.
std::uint64_t CapacityOf(const char16_t* handle) noexcept
{
    std::uint64_t cap;
    std::memcpy(&cap, reinterpret_cast<const unsigned char*>(handle) - kHeaderBytes, sizeof cap);
    return cap;
}

// capacity x 2 + 8, or 0 when that does not fit a size_t.
std::size_t BlockBytes(std::uint64_t capacity) noexcept
{
    // Tested by division, so the product below cannot wrap. A capacity of 128 gives 264 bytes.
    if (capacity > (SIZE_MAX - kHeaderBytes) / 2)
        return 0;
    return static_cast<std::size_t>(capacity * 2 + kHeaderBytes);
}

// The counted copy with a destination size: at most count units of src, up
// to its first zero, then a terminator, all within room units of dest.
void CopyBounded(char16_t* dest, std::uint64_t room, const char16_t* src, std::uint64_t count)
{
    if (!dest)
        throw CXDException(E_INVALIDARG);
    if (!src || count == 0)
        return;
    if (room == 0 || room > kMaxRoom || count > kMaxCount)
        throw CXDException(E_INVALIDARG);
    if (room < count)
        throw CXDException(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    std::uint64_t i = 0;
    // Equal room and count pass the test above but fail here unless src ends early: "abcd" with
    // room 4 leaves "abc" and throws.
    while (i < count && src[i]) {
        if (i + 1 == room) {
            // No room left for the terminator: it replaces the last unit.
            dest[i] = 0;
            throw CXDException(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        }
        dest[i] = src[i];
        ++i;
    }
    dest[i] = 0;
}

} // namespace

// Tests against the whole capacity, not just the text in use. Addresses are compared as integers
// because ordering pointers into unrelated blocks is unspecified.
bool HeapString::Overlaps(const char16_t* text) const noexcept
{
    if (!handle_ || !text)
        return false;
    const auto p = reinterpret_cast<std::uintptr_t>(text);
    const auto begin = reinterpret_cast<std::uintptr_t>(handle_);
    return p >= begin && p < begin + CapacityOf(handle_) * sizeof(char16_t);
}

void* TextHeapResize(void* block, std::size_t size) noexcept
{
    if (gRealloc)
        return gRealloc(block, size);
    // Freed explicitly, because what realloc does with size 0 depends on the C library.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void SetTextHeapReallocForTesting(TextHeapRealloc realloc) { gRealloc = realloc; }

HeapString::HeapString(HeapString&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

HeapString& HeapString::operator=(HeapString&& o) noexcept
{
    // Without this test a self-move would free the text it is meant to keep.
    if (this != &o) {
        Free();
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

std::uint64_t HeapString::Capacity() const noexcept { return handle_ ? CapacityOf(handle_) : 0; }

// Ensures a capacity above n, that is n units and a terminator. With 128 units, n = 127 keeps the
// block, 128 grows it to 256 and 600 to 1024.
char16_t* HeapString::Reserve(std::uint64_t n)
{
    std::uint64_t capacity;
    if (!handle_) {
        capacity = kInitialCapacity;
    } else {
        capacity = CapacityOf(handle_);
        if (n < capacity)
            return handle_;
        capacity *= 2;
    }
    while (n >= capacity) {
        if (capacity > UINT64_MAX / 2)
            throw CXDException(E_OUTOFMEMORY);
        capacity *= 2;
    }
    const std::size_t bytes = BlockBytes(capacity);
    if (bytes == 0)
        throw CXDException(E_OUTOFMEMORY);
    void* old = handle_ ? BlockOf(handle_) : nullptr;
    auto* block = static_cast<unsigned char*>(TextHeapResize(old, bytes));
    // handle_ is not yet changed, and std::realloc keeps the old block when it fails, so the
    // string stays usable.
    if (!block)
        throw CXDException(E_OUTOFMEMORY);
    std::memcpy(block, &capacity, sizeof capacity);
    auto* chars = reinterpret_cast<char16_t*>(block + kHeaderBytes);
    if (!old)
        chars[0] = 0;
    handle_ = chars;
    return handle_;
}

std::size_t HeapString::Length() noexcept
{
    try {
        // Reserve gives an empty string its first block, so even asking for the length can
        // allocate; a failure reads as 0.
        return U16Length(Reserve(1));
    } catch (...) {
        return 0;
    }
}

void HeapString::Assign(const char16_t* text)
{
    if (!text)
        return;
    const std::size_t n = U16Length(text);
    // A text inside this block is shorter than the capacity, so the block does not move, and the
    // forward copy reads each unit before overwriting it.
    Reserve(n);
    CopyBounded(handle_, CapacityOf(handle_), text, n);
}

HeapString& HeapString::Append(const char16_t* text)
{
    // Growing may move the block that text points into.
    if (Overlaps(text)) {
        // The copy lies in its own block, so the second call does not come back here.
        HeapString copy;
        copy.Assign(text);
        return Append(copy.Data());
    }
    // Makes sure there is a terminated block to measure.
    Reserve(1);
    const std::size_t i = text ? U16Length(text) : 0;
    const std::size_t j = U16Length(handle_);
    Reserve(std::uint64_t{i} + j);
    CopyBounded(handle_ + j, CapacityOf(handle_) - j, text, i);
    return *this;
}

std::size_t HeapString::Insert(std::int32_t position, const char16_t* text)
{
    if (position < 0 || !text)
        throw CXDException(E_INVALIDARG);
    if (Overlaps(text)) {
        HeapString copy;
        copy.Assign(text);
        return Insert(position, copy.Data());
    }
    Reserve(1);
    const std::size_t length = U16Length(handle_);
    const auto pos = static_cast<std::size_t>(position);
    // A position past the end inserts nothing; one equal to the length appends.
    if (pos > length)
        return length;
    const std::size_t n = U16Length(text);
    if (n == 0)
        return length;
    Reserve(std::uint64_t{length} + n);
    // The tail moves with its terminator: "XY" at 1 in "abcd" moves four units and gives "aXYbcd".
    std::memmove(handle_ + pos + n, handle_ + pos, (length - pos + 1) * sizeof(char16_t));
    std::memcpy(handle_ + pos, text, n * sizeof(char16_t));
    return length + n;
}

std::int32_t HeapString::Find(const char16_t* text) noexcept
{
    if (!text)
        return -1;
    try {
        Reserve(1);
    } catch (...) {
        return -1;
    }
    // An empty text is found at 0.
    const std::size_t n = U16Length(text);
    const std::size_t length = U16Length(handle_);
    if (n > length)
        return -1;
    for (std::size_t i = 0; i + n <= length; ++i) {
        if (std::memcmp(handle_ + i, text, n * sizeof(char16_t)) == 0)
            return i > INT32_MAX ? -1 : static_cast<std::int32_t>(i);
    }
    return -1;
}

std::size_t HeapString::RemoveRange(std::int32_t position, std::int32_t count)
{
    Reserve(1);
    // Negative arguments count as 0, and the 64-bit sum below cannot overflow: (-3, 2) removes the
    // first two characters.
    const std::uint64_t pos = position < 0 ? 0 : static_cast<std::uint64_t>(position);
    const std::uint64_t cnt = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    const std::size_t length = U16Length(handle_);
    if (pos + cnt > length)
        throw CXDException(E_INVALIDARG);
    // Removing 2 at 1 from "abcdef" moves "def" and the terminator, leaving "adef".
    std::memmove(handle_ + pos, handle_ + pos + cnt, (length - pos - cnt + 1) * sizeof(char16_t));
    return static_cast<std::size_t>(length - cnt);
}

std::size_t HeapString::ReplaceAll(const char16_t* find, const char16_t* replacement)
{
    // An empty pattern would match everywhere without advancing.
    if (!find || !*find)
        throw CXDException(E_INVALIDARG);
    if (!handle_)
        return 0;
    // The content changes under the texts if they point into it.
    if (Overlaps(find) || Overlaps(replacement)) {
        // A null replacement is passed on as null: it deletes the matches.
        HeapString findCopy, replacementCopy;
        findCopy.Assign(find);
        if (replacement)
            replacementCopy.Assign(replacement);
        return ReplaceAll(findCopy.Data(), replacement ? replacementCopy.Data() : nullptr);
    }
    const std::size_t findLen = U16Length(find);
    const std::size_t replLen = replacement ? U16Length(replacement) : 0;
    std::size_t length = U16Length(handle_);

    auto matchAt = [&](std::size_t i) {
        return i + findLen <= length && std::memcmp(handle_ + i, find, findLen * sizeof(char16_t)) == 0;
    };

    // Matches do not overlap: "aa" occurs once in "aaa". The replacing pass steps the same way, so
    // the count fits the room reserved.
    std::size_t count = 0;
    for (std::size_t i = 0; i + findLen <= length;) {
        if (matchAt(i)) {
            ++count;
            i += findLen;
        } else {
            ++i;
        }
    }
    if (count == 0)
        return 0;

    // The only growth, made before the first edit, so running out of memory cannot leave the text
    // half replaced.
    if (replLen > findLen)
        Reserve(std::uint64_t{length} + (replLen - findLen) * std::uint64_t{count});

    for (std::size_t i = 0; i + findLen <= length;) {
        if (!matchAt(i)) {
            ++i;
            continue;
        }
        const std::size_t tail = length - i - findLen + 1; // terminator included
        std::memmove(handle_ + i + replLen, handle_ + i + findLen, tail * sizeof(char16_t));
        if (replLen)
            std::memcpy(handle_ + i, replacement, replLen * sizeof(char16_t));
        length = length - findLen + replLen;
        // Steps over the inserted text, so it is not searched again: "a" by "aa" turns "aba" into
        // "aabaa" and ends.
        i += replLen;
    }
    return count;
}

void HeapString::Free() noexcept
{
    if (handle_) {
        TextHeapResize(BlockOf(handle_), 0);
        handle_ = nullptr;
    }
}

// Keeps the block for reuse, unlike Free; on a string without one it allocates and so can throw.
void HeapString::Clear() { Reserve(1)[0] = 0; }
