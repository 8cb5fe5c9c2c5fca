/* What the JSON and mure writers share above the text writer core: one
 * writer operation (entered, the caller's error set aside, any failure
 * leaving the writer failed) and the walk of a value tree on an explicit
 * path of snapshot iterations, one level per open container, with the depth
 * and cycle checks. A notation's policy says how each value is written. */
#ifndef TUZ_JSON_TREE_WRITE_H
#define TUZ_JSON_TREE_WRITE_H

#include <tuz/memory.h>
#include <tuz/number.h>
#include <tuz/value.h>

#include <cstring>

#include "core/error_internal.h"
#include "json/text_write.h"

namespace tuz::text {

template <class Fn>
bool operate(Writer &w, Fn fn)
{
    if (!w.enter())
        return false;
    TuzErrorAside caller(true);
    const bool ok = fn();
    if (!ok)
        w.markFailed();
    w.leave();
    return caller.settle(ok);
}

/* One writer operation that runs no caller code and raises only when it
 * fails: a failure's error replaces the caller's as it would after operate,
 * and success leaves the caller's in place, so nothing is set aside. */
template <class Fn>
bool operateDirect(Writer &w, Fn fn)
{
    if (!w.enter())
        return false;
    const bool ok = fn();
    if (!ok)
        w.markFailed();
    w.leave();
    return ok;
}

struct TreeMessages {
    cstr RootSkipped;
    cstr Depth;
    cstr Cycle;
};

/* Policy: bool skip(const xvalue *) for members left out, and
 * int item(const xvalue *) that writes a scalar (0), names the container
 * kind to open (> 0) or fails (-1, raised). Integer keys go out as integer
 * keys into integer maps and as decimal names into objects. */
template <class Policy>
class TreeWriter {
public:
    TreeWriter(Writer &w, Policy &policy, uint32_t maxDepth, const TreeMessages &messages)
        : w_(w), p_(policy), maxDepth_(maxDepth), m_(messages), levels_(inline_)
    {
    }
    ~TreeWriter()
    {
        while (depth_)
            tuzValueIterEnd(&levels_[--depth_].Iter);
        if (levels_ != inline_)
            tuzFreeAt(levels_, TUZ_HERE);
    }
    TreeWriter(const TreeWriter &) = delete;
    TreeWriter &operator=(const TreeWriter &) = delete;

    bool run(const xvalue *root)
    {
        if (root && p_.skip(root))
            return w_.fail(XERR_UNSUPPORTED, kCodeUnsupported, m_.RootSkipped);
        if (!write(root))
            return false;
        while (depth_) {
            Level &l = levels_[depth_ - 1];
            const xerror *before = tuzErrorSlotGet();
            xvaluekey key;
            const xvalue *item = tuzValueIterNext(&l.Iter, &key);
            if (!item) {
                if (tuzErrorSlotGet() != before)
                    return false;
                tuzValueIterEnd(&l.Iter);
                depth_--;
                if (!w_.close())
                    return false;
                continue;
            }
            if (p_.skip(item))
                continue;
            if (key.Type == XVALUE_KEY_STRING && !w_.name(key.As.String))
                return false;
            if (key.Type == XVALUE_KEY_INT && !intKey(l.Kind, key.As.Integer))
                return false;
            if (!write(item))
                return false;
        }
        return true;
    }

private:
    struct Level {
        xvalueiter Iter;
        uint8_t Kind;
    };

    bool intKey(uint8_t kind, int64_t key)
    {
        if (kind == kIntMap)
            return w_.intKey(key);
        char digits[32];
        size_t size = 0;
        if (!tuzIntWrite(key, 10, digits, sizeof digits, &size, 0))
            return w_.fail(XERR_INTERNAL, kCodeOutput, "failed to format integer");
        return w_.name({digits, size});
    }

    bool write(const xvalue *v)
    {
        const int kind = p_.item(v);
        return kind == 0 || (kind > 0 && enter(v, uint8_t(kind)));
    }

    bool enter(const xvalue *v, uint8_t kind)
    {
        if (depth_ >= maxDepth_)
            return w_.fail(XERR_RANGE, kCodeLimit, m_.Depth);
        if (depth_ == capacity_ && !grow())
            return false;
        Level &l = levels_[depth_];
        l.Iter = xvalueiter{};
        l.Kind = kind;
        if (!tuzValueIterBegin(v, &l.Iter))
            return false;
        for (size_t i = 0; i < depth_; i++)
            if (levels_[i].Iter.Backing == l.Iter.Backing) {
                tuzValueIterEnd(&l.Iter);
                return w_.fail(XERR_VALUE, kCodeState, m_.Cycle);
            }
        depth_++;
        return w_.open(kind);
    }

    bool grow()
    {
        const size_t next = capacity_ * 2;
        auto *grown = static_cast<Level *>(tuzMallocAt(next * sizeof(Level), TUZ_HERE));
        if (!grown)
            return false;
        memcpy(static_cast<void *>(grown), levels_, depth_ * sizeof(Level));
        if (levels_ != inline_)
            tuzFreeAt(levels_, TUZ_HERE);
        levels_ = grown;
        capacity_ = next;
        return true;
    }

    Writer &w_;
    Policy &p_;
    uint32_t maxDepth_;
    const TreeMessages &m_;
    Level *levels_;
    size_t depth_ = 0;
    size_t capacity_ = sizeof inline_ / sizeof inline_[0];
    Level inline_[8];
};

}  // namespace tuz::text

#endif
