/* The public forms the JSON and mure modules offer alike over their own
 * reader and writer: parsing with defaults or a checked configuration,
 * validating, file reading; whole-value, sink and file writing and the
 * incremental writer's life. A notation supplies its types, checks and
 * cores as N; the forms are instantiated once, in the notation's file. */
#ifndef TUZ_JSON_NOTATION_FORMS_H
#define TUZ_JSON_NOTATION_FORMS_H

#include <tuz/memory.h>

#include <new>

#include "core/error_internal.h"
#include "json/json_internal.h"
#include "json/text_write.h"
#include "json/tree_write.h"

namespace tuz::json {

/* N provides Config, kFileErrors, init(Config *), valid(const Config *) and
 * readText(xstrview, const Config &, xvalue **out) (out NULL: verdict only). */
template <class N>
struct ReadForms {
    using Config = typename N::Config;

    static Config defaults()
    {
        Config c;
        N::init(&c);
        return c;
    }

    static xvalue *read(xstrview text, const Config *config)
    {
        if (!N::valid(config))
            return nullptr;
        xvalue *root = nullptr;
        return N::readText(text, *config, &root) ? root : nullptr;
    }

    static xvalue *parse(xstrview text)
    {
        const Config c = defaults();
        return read(text, &c);
    }

    static bool valid(xstrview text) { return N::readText(text, defaults(), nullptr); }

    static xvalue *readFile(cstr path, const Config *config)
    {
        if (!path) {
            tuzRaiseArgument();
            return nullptr;
        }
        if (!N::valid(config))
            return nullptr;
        size_t size = 0;
        bytes data = loadFile(path, config->MaxInputBytes, N::kFileErrors, &size);
        if (!data)
            return nullptr;
        xvalue *root = nullptr;
        N::readText({reinterpret_cast<const char *>(data), size}, *config, &root);
        tuzFreeAt(data, TUZ_HERE);
        return root;
    }

    static xvalue *parseFile(cstr path)
    {
        const Config c = defaults();
        return readFile(path, &c);
    }
};

/* N provides Config, Handle (an incremental writer: Config Config and
 * tuz::text::Writer Core), kFileErrors, kPretty, kStateCode, init, valid,
 * writeError (the writer codes mapped to the module's) and
 * tree(Writer &, const Config &, const xvalue *). */
template <class N>
struct WriteForms {
    using Config = typename N::Config;
    using Handle = typename N::Handle;
    using Writer = tuz::text::Writer;

    static tuz::text::WriterSetup setup(const Config &c, xjsonwriteproc proc, ptr user)
    {
        return tuz::text::WriterSetup{c.Flags, c.MaxDepth, c.Indent, c.MaxOutputBytes, proc, user, N::writeError,
                                      nullptr};
    }

    static Config defaults(bool pretty)
    {
        Config c;
        N::init(&c);
        if (pretty)
            c.Flags |= N::kPretty;
        return c;
    }

    template <class Fn>
    static bool operate(Handle *w, Fn fn)
    {
        if (!w) {
            tuzRaiseArgument();
            return false;
        }
        // Into memory, a token's pieces reach no caller code.
        return w->Core.memoryMode() ? tuz::text::operateDirect(w->Core, fn) : tuz::text::operate(w->Core, fn);
    }

    static bool writeValue(const xvalue *value, const Config &config, xjsonwriteproc proc, ptr user)
    {
        Writer w(setup(config, proc, user));
        return N::tree(w, config, value) && w.finish();
    }

    static str stringify(const xvalue *value, const Config &config, size_t *size)
    {
        Writer w(setup(config, nullptr, nullptr));
        if (!N::tree(w, config, value) || !w.finish())
            return nullptr;
        return w.take(size);
    }

    static bool save(cstr path, const xvalue *value, const Config &config)
    {
        size_t size = 0;
        str text = stringify(value, config, &size);
        return saveFile(path, text, size, N::kFileErrors);
    }

    static Handle *create(const Config *config, xjsonwriteproc proc, ptr user)
    {
        if (!N::valid(config))
            return nullptr;
        void *memory = tuzMallocAt(sizeof(Handle), TUZ_HERE);
        if (!memory)
            return nullptr;
        return new (memory) Handle{*config, Writer(setup(*config, proc, user))};
    }

    // ---- the public forms ----

    static bool write(const xvalue *value, const Config *config, xjsonwriteproc proc, ptr user)
    {
        if (!N::valid(config))
            return false;
        if (!proc) {
            tuzRaiseArgument();
            return false;
        }
        return writeValue(value, *config, proc, user);
    }

    static bool writeFile(cstr path, const xvalue *value, const Config *config)
    {
        if (!path) {
            tuzRaiseArgument();
            return false;
        }
        return N::valid(config) && save(path, value, *config);
    }

    static bool stringifyFile(cstr path, const xvalue *value, bool pretty)
    {
        if (!path) {
            tuzRaiseArgument();
            return false;
        }
        return save(path, value, defaults(pretty));
    }

    static Handle *createSink(const Config *config, xjsonwriteproc proc, ptr user)
    {
        if (!proc) {
            tuzRaiseArgument();
            return nullptr;
        }
        return create(config, proc, user);
    }

    static bool value(Handle *w, const xvalue *value)
    {
        if (!w) {
            tuzRaiseArgument();
            return false;
        }
        return N::tree(w->Core, w->Config, value);
    }

    static bool finish(Handle *w)
    {
        if (!w) {
            tuzRaiseArgument();
            return false;
        }
        return w->Core.finish();
    }

    static str take(Handle *w, size_t *size)
    {
        if (!w) {
            tuzRaiseArgument();
            return nullptr;
        }
        return w->Core.take(size);
    }

    static void free(Handle *w)
    {
        if (!w)
            return;
        if (w->Core.busy()) {
            raiseAt(N::kFileErrors.Domain, XERR_STATE, N::kStateCode, "write",
                    "writer cannot be freed during a callback", nullptr);
            return;
        }
        w->~Handle();
        tuzFreeAt(w, TUZ_HERE);
    }
};

}  // namespace tuz::json

#endif
