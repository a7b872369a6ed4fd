// HeapString: the growable UTF-16 text buffer in which markup, XPath texts
// and generated names are built.
//
// The object is one pointer, the handle. A null handle is an empty string
// that owns no memory. Otherwise the handle points at the first character of
// a heap block laid out as
//
//   [capacity: uint64][capacity x char16_t, zero-terminated]
//
// so the capacity (in code units, terminator included) sits in the 8 bytes
// just before the first character. The capacity is always 128 x 2^k; the
// length is not stored but found by scanning for the first zero. The block
// only grows (doubling), in place or by moving, and never shrinks.
//
// Operations raise CXDException with an HRESULT; none returns a status.
// Out of memory raises E_OUTOFMEMORY and leaves the string exactly as it was.
// Operations that need a buffer and find a null handle first call Reserve(1),
// so Length() and Find() on a fresh string allocate the first 128-unit block.
//
// A HeapString is owned by one variable: it is moved, never copied, and its
// block is freed by Free() or by the destructor. Texts given to an operation
// may point into the string itself (s.Append(s.Data())).
#pragma once

#include "platform/com/Hresult.h"
#include "platform/com/Types.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One argument of AssignFormat. The conversion decides how it is read:
// %d %ld %u %x %X take any integer (cut to 32 bits, as a C varargs call
// would), %f takes a floating value, %s %ws take a UTF-16 string (null
// prints "(null)"). An argument of the wrong kind for its conversion is a
// malformed format (E_INVALIDARG), never undefined behaviour.
class FormatArg {
public:
    enum class Kind { Integer, Floating, String };

    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char16_t>) FormatArg(T v)
    noexcept : kind_(Kind::Integer), int_(static_cast<std::int64_t>(v)) {}
    FormatArg(double v) noexcept : kind_(Kind::Floating), double_(v) {}
    FormatArg(float v) noexcept : kind_(Kind::Floating), double_(v) {}
    FormatArg(const char16_t* s) noexcept : kind_(Kind::String), string_(s) {}

    Kind kind() const noexcept { return kind_; }
    std::int64_t integer() const noexcept { return int_; }
    double floating() const noexcept { return double_; }
    const char16_t* string() const noexcept { return string_; }

private:
    Kind kind_;
    union {
        std::int64_t int_;
        double double_;
        const char16_t* string_;
    };
};

class HeapString {
public:
    HeapString() noexcept = default;
    HeapString(HeapString&& o) noexcept;
    HeapString& operator=(HeapString&& o) noexcept;
    HeapString(const HeapString&) = delete;
    HeapString& operator=(const HeapString&) = delete;
    ~HeapString() { Free(); }

    // Makes room for n characters plus the terminator and returns the handle.
    // A fresh string starts at 128 units and doubles while n >= capacity; a
    // present block doubles (at least once) only when n >= capacity.
    // Raises E_OUTOFMEMORY.
    char16_t* Reserve(std::uint64_t n);

    // Code units before the terminator; 0 when no memory can be had.
    std::size_t Length() noexcept;

    // Copies text (up to its first zero) to the start. A null text leaves the
    // string unchanged, and so does an empty one (the bounded copy writes
    // nothing for a count of 0): to empty a string, call Clear().
    void Assign(const char16_t* text);

    // Appends text (null appends nothing); returns *this for chaining.
    HeapString& Append(const char16_t* text);

    // Replaces the content by the formatted text and returns its length.
    // Conversions: %s and %ws (UTF-16 string), %d and %ld (signed 32-bit),
    // %u (unsigned 32-bit), %x and %X (unsigned 32-bit in hexadecimal),
    // %f (double, default precision 6), %%; flags '-', '0', '+', ' ', a
    // width and a precision are honoured as printf does ("%02X", "%.4X",
    // "%.6f"). The decimal separator is always a full stop. A null or
    // malformed format, or too few or ill-typed arguments, raise E_INVALIDARG
    // and leave the old content.
    template <class... Args>
    std::size_t AssignFormat(const char16_t* format, const Args&... args)
    {
        const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)..., FormatArg(0)};
        return AssignFormatArgs(format, list, sizeof...(Args));
    }
    std::size_t AssignFormatArgs(const char16_t* format, const FormatArg* args, std::size_t count);

    // Inserts text at position (a code-unit index) and returns the new
    // length. A position beyond the end inserts nothing. A negative position
    // or a null text raises E_INVALIDARG.
    std::size_t Insert(std::int32_t position, const char16_t* text);

    // Index of the first occurrence of text, or -1 (also for a null text).
    std::int32_t Find(const char16_t* text) noexcept;

    // Removes count units from position (negative values count as 0) and
    // returns the new length. A range past the end raises E_INVALIDARG and
    // changes nothing.
    std::size_t RemoveRange(std::int32_t position, std::int32_t count);

    // Replaces every non-overlapping occurrence of find, left to right, and
    // returns their number. Text produced by a replacement is not matched
    // again. The buffer is grown once, and not at all when nothing matches.
    // A null or empty find raises E_INVALIDARG; a null replacement removes.
    std::size_t ReplaceAll(const char16_t* find, const char16_t* replacement);

    // Gives the block back; the string is then null (empty).
    void Free() noexcept;

    // Makes the content empty, keeping (or creating) the block.
    void Clear();

    // The characters (zero-terminated); null for a null handle. Valid until
    // the string next changes.
    const char16_t* Data() const noexcept { return handle_; }
    // Writable access for callers that fill the buffer themselves after
    // Reserve; they keep the content zero-terminated within Capacity().
    char16_t* Buffer() noexcept { return handle_; }
    // Code units the block holds, terminator included; 0 for a null handle.
    std::uint64_t Capacity() const noexcept;
    bool IsNull() const noexcept { return handle_ == nullptr; }

private:
    // True when text points into this string's block.
    bool Overlaps(const char16_t* text) const noexcept;

    char16_t* handle_ = nullptr;
};

// The allocator behind HeapString and Utf8Buffer blocks (realloc semantics;
// size 0 frees). Tests replace it to make allocations fail; null restores the
// C runtime's. Not thread-safe: set it only while no string is being grown.
using TextHeapRealloc = void* (*)(void* block, std::size_t size);
void SetTextHeapReallocForTesting(TextHeapRealloc realloc);
