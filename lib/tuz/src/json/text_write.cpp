/* The text writer core: the output gate (budget first, then the memory
 * buffer or the procedure, with the current error cleared before each call),
 * the container stack with its position rules, pretty breaks from a run of
 * sixteen spaces, and scalars formatted in fixed stack buffers. */
#include <tuz/memory.h>
#include <tuz/number.h>

#include <cmath>

#include "core/error_internal.h"
#include "json/text_write.h"
#include "text/charset_internal.h"

namespace tuz::text {

namespace {

constexpr char kSpaces[] = "                ";
constexpr size_t kSpaceRun = sizeof kSpaces - 1;

bool mapping(uint8_t kind) { return kind == kObject || kind == kIntMap; }

// A sign and twenty digits.
constexpr size_t kDecimalMax = 21;

/* Writes magnitude in decimal, after a '-' when negative, to the end of
 * out[kDecimalMax]; returns the size. */
size_t decimal(char (&out)[kDecimalMax], uint64_t magnitude, bool negative)
{
    char *p = out + kDecimalMax;
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (negative)
        *--p = '-';
    return size_t(out + kDecimalMax - p);
}

}  // namespace

Writer::Writer(const WriterSetup &setup)
    : flags_(setup.Flags & kLayoutFlags), maxDepth_(setup.MaxDepth), indent_(setup.Indent),
      maxOutput_(setup.MaxOutputBytes), proc_(setup.Proc), user_(setup.User), error_(setup.Error),
      errorUser_(setup.ErrorUser), stack_(inline_), stackCapacity_(sizeof inline_ / sizeof inline_[0])
{
}

Writer::~Writer()
{
    tuzFreeAt(data_, TUZ_HERE);
    if (stack_ != inline_)
        tuzFreeAt(stack_, TUZ_HERE);
}

bool Writer::fail(xerrkind kind, int32_t code, cstr message)
{
    failed_ = true;
    error_(kind, code, message, errorUser_);
    return false;
}

bool Writer::enter()
{
    // A refused call changes nothing: the running operation goes on.
    if (busy_ || failed_ || finished_) {
        error_(XERR_STATE, kCodeState,
               busy_ ? "text value writer cannot be reentered" : "text value writer is not writable", errorUser_);
        return false;
    }
    busy_ = true;
    return true;
}

bool Writer::emitSlow(const void *data, size_t size)
{
    if (!size)
        return true;
    if (size > maxOutput_ - written_)
        return fail(XERR_RANGE, kCodeLimit, "output exceeds configured limit");
    if (!proc_) {
        if (size > capacity_ - size_) {
            size_t next = capacity_ ? capacity_ : 256;
            while (next - size_ < size)
                next = next > SIZE_MAX / 2 ? SIZE_MAX : next * 2;
            auto *grown = static_cast<uint8_t *>(tuzReallocAt(data_, next, TUZ_HERE));
            if (!grown) {
                failed_ = true;
                return false;
            }
            data_ = grown;
            capacity_ = next;
        }
        memcpy(data_ + size_, data, size);
        size_ += size;
    } else {
        if (tuzErrorSlotGet())
            tuzClearError();
        if (!proc_({static_cast<const uint8_t *>(data), size}, user_)) {
            if (tuzErrorSlotGet()) {
                failed_ = true;
                return false;
            }
            return fail(XERR_IO, kCodeOutput, "output callback failed");
        }
    }
    written_ += size;
    return true;
}

bool Writer::lineBreak(size_t level)
{
    if (!(flags_ & XJSON_WRITE_PRETTY))
        return true;
    size_t spaces;
    if (__builtin_mul_overflow(level, size_t(indent_), &spaces))
        return fail(XERR_RANGE, kCodeLimit, "indentation size overflow");
    if (!emit("\n", 1))
        return false;
    for (; spaces; spaces -= spaces < kSpaceRun ? spaces : kSpaceRun)
        if (!emit(kSpaces, spaces < kSpaceRun ? spaces : kSpaceRun))
            return false;
    return true;
}

bool Writer::beforeValue()
{
    if (!depth_) {
        if (rootWritten_)
            return fail(XERR_STATE, kCodeState, "writer accepts exactly one root value");
        rootWritten_ = true;
        return true;
    }
    Entry &e = stack_[depth_ - 1];
    if (mapping(e.Kind)) {
        if (e.KeyExpected)
            return fail(XERR_STATE, kCodeState, "mapping value requires a key");
        e.KeyExpected = 1;
        e.Count++;
        return true;
    }
    if ((e.Count && !emit(",", 1)) || !lineBreak(depth_))
        return false;
    e.Count++;
    return true;
}

bool Writer::open(uint8_t kind)
{
    static const char *const kOpen[] = {nullptr, "[", "{", "intmap{", "set["};
    if (kind < kArray || kind > kSet)
        return fail(XERR_ARGUMENT, kCodeState, "invalid writer container type");
    if (depth_ >= maxDepth_)
        return fail(XERR_RANGE, kCodeLimit, "output nesting exceeds configured depth");
    if (depth_ == stackCapacity_) {
        const size_t next = stackCapacity_ * 2;
        auto *grown = static_cast<Entry *>(tuzMallocAt(next * sizeof(Entry), TUZ_HERE));
        if (!grown) {
            failed_ = true;
            return false;
        }
        memcpy(grown, stack_, depth_ * sizeof(Entry));
        if (stack_ != inline_)
            tuzFreeAt(stack_, TUZ_HERE);
        stack_ = grown;
        stackCapacity_ = next;
    }
    if (!beforeValue() || !emit(kOpen[kind], strlen(kOpen[kind])))
        return false;
    stack_[depth_++] = Entry{0, kind, uint8_t(mapping(kind))};
    return true;
}

bool Writer::close()
{
    if (!depth_)
        return fail(XERR_STATE, kCodeState, "no container is open");
    const Entry &e = stack_[depth_ - 1];
    if (mapping(e.Kind) && !e.KeyExpected)
        return fail(XERR_STATE, kCodeState, "mapping key has no value");
    if ((e.Count && !lineBreak(depth_ - 1)) || !emit(e.Kind == kArray || e.Kind == kSet ? "]" : "}", 1))
        return false;
    depth_--;
    return true;
}

bool Writer::name(xstrview name)
{
    if (!depth_ || stack_[depth_ - 1].Kind != kObject || !stack_[depth_ - 1].KeyExpected)
        return fail(XERR_STATE, kCodeState, "key is not valid at the current writer position");
    Entry &e = stack_[depth_ - 1];
    if ((e.Count && !emit(",", 1)) || !lineBreak(depth_) || !quoted(name, false) ||
        !emit(": ", flags_ & XJSON_WRITE_PRETTY ? 2 : 1))
        return false;
    e.KeyExpected = 0;
    return true;
}

bool Writer::intKey(int64_t key)
{
    if (!depth_ || stack_[depth_ - 1].Kind != kIntMap || !stack_[depth_ - 1].KeyExpected)
        return fail(XERR_STATE, kCodeState, "key is not valid at the current writer position");
    char digits[32];
    size_t size = 0;
    if (!tuzIntWrite(key, 10, digits, sizeof digits, &size, 0))
        return fail(XERR_INTERNAL, kCodeOutput, "failed to format integer");
    Entry &e = stack_[depth_ - 1];
    if ((e.Count && !emit(",", 1)) || !lineBreak(depth_) || !emit(digits, size) ||
        !emit(": ", flags_ & XJSON_WRITE_PRETTY ? 2 : 1))
        return false;
    e.KeyExpected = 0;
    return true;
}

bool Writer::scalar(const char *text, size_t size) { return beforeValue() && emit(text, size); }

bool Writer::null() { return scalar("null", 4); }

bool Writer::boolean(bool value) { return value ? scalar("true", 4) : scalar("false", 5); }

bool Writer::integer(int64_t value)
{
    if (!beforeValue())
        return false;
    char digits[kDecimalMax];
    const size_t size = decimal(digits, value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0);
    return emit(digits + sizeof digits - size, size);
}

bool Writer::unsignedInteger(uint64_t value)
{
    if (!beforeValue())
        return false;
    char digits[kDecimalMax];
    const size_t size = decimal(digits, value, false);
    return emit(digits + sizeof digits - size, size);
}

bool Writer::number(double value)
{
    char text[64];
    size_t size = 0;
    if (!std::isfinite(value))
        return fail(XERR_VALUE, kCodeUnsupported, "non-finite floating-point value requires a format policy");
    if (!beforeValue())
        return false;
    if (!tuzNumWrite(value, text, sizeof text, &size, 0))
        return fail(XERR_INTERNAL, kCodeOutput, "failed to format floating-point value");
    return emit(text, size);
}

bool Writer::string(xstrview text) { return quoted(text, true); }

// A value runs the position rules once the text is known to be valid, so a
// refused string leaves not even its separator behind.
bool Writer::quoted(xstrview text, bool value)
{
    if (!tuzStrViewValid(text)) {
        failed_ = true;
        tuzRaiseArgument();
        return false;
    }
    // Plain ASCII under the default escapes is valid UTF-8 and needs no
    // escape: it goes out whole between its quotes.
    bool high = true;
    if (escapeMask(flags_) == kAlways &&
        tuz::json::plainRun(reinterpret_cast<const uint8_t *>(text.Data), 0, text.Size, &high) == text.Size && !high)
        return (!value || beforeValue()) && emit("\"", 1) && emit(text.Data, text.Size) && emit("\"", 1);
    if (tuz::utf8FirstError(reinterpret_cast<const uint8_t *>(text.Data), text.Size) != TUZ_NPOS)
        return fail(XERR_VALUE, kCodeUnsupported, "string is not valid UTF-8");
    if (value && !beforeValue())
        return false;
    size_t written;
    switch (quoteValid(text, flags_, [this](const void *d, size_t n) { return emit(d, n); }, &written)) {
    case XJSON_QUOTE_OK:
        return true;
    case XJSON_QUOTE_OVERFLOW:
        return fail(XERR_RANGE, kCodeLimit, "escaped string size overflow");
    default:
        return false;
    }
}

bool Writer::finish()
{
    if (busy_) {
        error_(XERR_STATE, kCodeState, "writer cannot finish during a callback", errorUser_);
        return false;
    }
    if (finished_)
        return !failed_;
    if (failed_ || !rootWritten_ || depth_)
        return fail(XERR_STATE, kCodeState, "writer root or containers are incomplete");
    finished_ = true;
    return true;
}

str Writer::take(size_t *size)
{
    if (proc_ || busy_ || !finished_ || failed_ || taken_) {
        error_(XERR_STATE, kCodeState, "writer result is not available", errorUser_);
        return nullptr;
    }
    if (size_ == capacity_) {
        auto *grown = static_cast<uint8_t *>(tuzReallocAt(data_, capacity_ + 1, TUZ_HERE));
        if (!grown)
            return nullptr;
        data_ = grown;
        capacity_++;
    }
    data_[size_] = 0;
    if (size)
        *size = size_;
    taken_ = true;
    str out = reinterpret_cast<str>(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

}  // namespace tuz::text
