/* Helpers the template tests share: an owning template holder, compiling and
 * rendering with a configuration tweak over JSON data, and checking a
 * "tuz.template" error with its location. */
#ifndef TUZ_TEMPLATE_TEST_UTIL_H
#define TUZ_TEMPLATE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/number.h>
#include <tuz/template.h>

#include <functional>
#include <string>
#include <utility>

#include "tuz/expect_error.h"
#include "tuz/values/value_test_util.h"

class Tpl {
public:
    explicit Tpl(xtemplate *t = nullptr) : t_(t) {}
    ~Tpl() { tuzTemplateRelease(t_); }
    Tpl(Tpl &&o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Tpl(const Tpl &) = delete;
    Tpl &operator=(const Tpl &) = delete;
    xtemplate *get() const { return t_; }
    operator xtemplate *() const { return t_; }

private:
    xtemplate *t_;
};

using CompileTweak = std::function<void(xtemplateconfig &)>;
using RenderTweak = std::function<void(xtemplaterenderconfig &)>;

inline Tpl compile(const std::string &source, const CompileTweak &tweak = nullptr)
{
    xtemplateconfig c;
    tuzTemplateConfigInit(&c);
    if (tweak)
        tweak(c);
    return Tpl(tuzTemplateCompileConfig(sv(source), &c));
}

inline Val json(const std::string &text)
{
    xvalue *v = tuzJsonParse(sv(text));
    EXPECT_NE(v, nullptr) << text;
    return Val(v);
}

/* Output and success of one render; the error stays current on failure. */
struct Rendered {
    bool ok;
    std::string text;
};

inline Rendered renderWith(const xtemplate *t, const xvalue *data, const RenderTweak &tweak = nullptr)
{
    xtemplaterenderconfig c;
    tuzTemplateRenderConfigInit(&c);
    c.Root = data;
    if (tweak)
        tweak(c);
    xstrbuf out{};
    const bool ok = tuzTemplateRenderTo(t, &c, &out);
    std::string text(out.Data ? out.Data : "", out.Size);
    tuzStrBufFree(&out);
    return {ok, text};
}

/* Compiles and renders; a compile failure fails the test. */
inline std::string renderText(const std::string &source, const std::string &data = "{}",
                              const RenderTweak &tweak = nullptr)
{
    Tpl t = compile(source);
    if (!t.get()) {
        ADD_FAILURE() << source << ": " << tuzErrorMessage(tuzGetError());
        tuzClearError();
        return "<compile error>";
    }
    Val v = json(data);
    Rendered r = renderWith(t, v, tweak);
    if (!r.ok) {
        ADD_FAILURE() << source << ": " << tuzErrorMessage(tuzGetError());
        tuzClearError();
    }
    return r.text;
}

/* Checks a current "tuz.template" error, its location when offset is not
 * SIZE_MAX, and clears it. */
inline void expectTemplateError(xerrkind kind, int32_t code, const char *operation, const char *message,
                                size_t offset = SIZE_MAX, size_t size = SIZE_MAX)
{
    checkError({kind, TUZ_TEMPLATE_DOMAIN, code, operation, message});
    if (offset != SIZE_MAX) {
        xtemplatelocation at{};
        const xerror *e = tuzGetError();
        ASSERT_TRUE(e && tuzTemplateErrorLocation(e, &at)) << (e ? tuzErrorData(e) : "");
        EXPECT_EQ(at.Offset, offset) << message;
        if (size != SIZE_MAX) {
            EXPECT_EQ(at.Size, size) << message;
        }
    }
    tuzClearError();
}

#endif
