/* Helpers the value tests share: the current error's kind, an owning holder
 * of one reference, short builders for trees, a model dump of a value for
 * comparisons, and a fixture that checks every test gives back every heap
 * block it took (each shell and backing is one block). */
#ifndef TUZ_VALUE_TEST_UTIL_H
#define TUZ_VALUE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/value.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// The current error's kind, clearing it.
inline xerrkind takeKind()
{
    const xerror *e = tuzGetError();
    xerrkind kind = e ? tuzErrorKind(e) : XERR_NONE;
    tuzClearError();
    return kind;
}

inline xerrkind currentKind()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorKind(e) : XERR_NONE;
}

// Owns one reference.
class Val {
public:
    Val(xvalue *v = nullptr) : v_(v) {}
    ~Val() { tuzValueRelease(v_); }
    Val(Val &&o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    Val &operator=(Val &&o) noexcept
    {
        std::swap(v_, o.v_);
        return *this;
    }
    Val(const Val &) = delete;
    Val &operator=(const Val &) = delete;
    xvalue *get() const { return v_; }
    operator xvalue *() const { return v_; }
    xvalue *release() { return std::exchange(v_, nullptr); }
    xvalue **slot() { return &v_; }

private:
    xvalue *v_;
};

inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
inline xvalue *Str(const std::string &s) { return tuzValueString(sv(s)); }
inline xvalue *Int(int64 i) { return tuzValueInt(i); }

// [items...], consuming the items.
inline xvalue *Arr(std::initializer_list<xvalue *> items)
{
    xvalue *a = tuzValueArray();
    for (xvalue *i : items)
        EXPECT_TRUE(tuzValueArrayAppendNew(a, i));
    return a;
}

// {name: item...}, consuming the items.
inline xvalue *Obj(std::initializer_list<std::pair<const char *, xvalue *>> fields)
{
    xvalue *o = tuzValueObject();
    for (auto &f : fields)
        EXPECT_TRUE(tuzValueObjectSetNew(o, sv(f.first), f.second));
    return o;
}

// A compact text of a value for comparisons: 1, "s", [..], {k:..}, #{..}, i{k:..}.
inline std::string dump(const xvalue *v)
{
    if (!v)
        return "<null>";
    std::string out;
    switch (tuzValueType(v)) {
    case XVALUE_NULL:
        return "null";
    case XVALUE_BOOL: {
        bool b = false;
        tuzValueGetBool(v, &b);
        return b ? "true" : "false";
    }
    case XVALUE_INT: {
        int64 i = 0;
        tuzValueGetInt(v, &i);
        return std::to_string(i);
    }
    case XVALUE_UINT: {
        uint64 u = 0;
        tuzValueGetUInt(v, &u);
        return std::to_string(u) + "u";
    }
    case XVALUE_STRING: {
        xstrview s{};
        tuzValueGetString(v, &s);
        return "\"" + std::string(s.Data, s.Size) + "\"";
    }
    case XVALUE_ARRAY:
    case XVALUE_SET:
    case XVALUE_INT_MAP:
    case XVALUE_OBJECT: {
        const xvaluetype t = tuzValueType(v);
        out = t == XVALUE_ARRAY ? "[" : t == XVALUE_SET ? "#{" : t == XVALUE_INT_MAP ? "i{" : "{";
        xvalueiter it{};
        EXPECT_TRUE(tuzValueIterBegin(v, &it));
        xvaluekey k;
        bool first = true;
        while (xvalue *e = tuzValueIterNext(&it, &k)) {
            if (!first)
                out += ",";
            first = false;
            if (k.Type == XVALUE_KEY_STRING)
                out += std::string(k.As.String.Data, k.As.String.Size) + ":";
            else if (k.Type == XVALUE_KEY_INT)
                out += std::to_string(k.As.Integer) + ":";
            out += dump(e);
        }
        tuzValueIterEnd(&it);
        return out + (t == XVALUE_ARRAY ? "]" : "}");
    }
    default:
        return std::string("<") + tuzValueTypeName(tuzValueType(v)) + ">";
    }
}

inline size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

class ValueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tuzClearError();
        live_ = liveBlocks();
    }
    void TearDown() override
    {
        tuzClearError();
        EXPECT_EQ(liveBlocks(), live_) << "heap blocks left behind";
    }

private:
    size_t live_ = 0;
};

#endif
