/* Internal half of module json: configuration checks, the DOM builder, the
 * reader and writer entries that JSON Lines runs once per record (with a
 * value budget shared by all records), the file forms every notation shares
 * and the reading of "key=N;..." location data behind ErrorLocation. */
#ifndef TUZ_JSON_INTERNAL_H
#define TUZ_JSON_INTERNAL_H

#include <tuz/json.h>

#include "core/error_internal.h"
#include "json/text_scan.h"
#include "values/value_internal.h"

namespace tuz::json {

constexpr size_t kOutputDefault = 67108864;

/* NULL is the ARGUMENT preset; a field out of range raises CONFIG. */
bool readConfigValid(const xjsonreadconfig *config);
bool writeConfigValid(const xjsonwriteconfig *config);

/* The DOM builder: turns scanner events into a value tree, one stack entry
 * per depth (the container being filled, borrowed from its parent, or owned
 * when it is the value of a kept duplicate and so detached). The nodes come
 * from one arena; an array's items wait on a stack until its end so that
 * its storage is sized once. Whatever a failed read leaves behind is
 * released with the builder. */
class Dom {
public:
    explicit Dom(const xjsonreadconfig &c) : duplicate_(tuzEnumRaw(c.Duplicate)) {}
    ~Dom();
    Dom(const Dom &) = delete;
    Dom &operator=(const Dom &) = delete;

    /* XJSON_VISIT_NEXT, or _FAIL with the error raised. */
    int32_t event(const xtextevent &ev);
    static int32_t onEvent(const xtextevent *ev, ptr user) { return static_cast<Dom *>(user)->event(*ev); }
    /* The root, now the caller's. */
    xvalue *take();

private:
    struct Entry {
        xvalue *Container;
        size_t Base; /* an array's first waiting item */
        bool Detached;
    };
    int32_t guard(cstr message, const xtextevent &ev);
    int32_t attach(const xtextevent &ev, xvalue *v, bool *detached);
    int32_t close(const xtextevent &ev);
    xvalue *make(const xtextevent &ev);
    bool wait(xvalue *v);

    int32_t duplicate_;
    tuz::value::Arena arena_ = {};
    xvalue *root_ = nullptr;
    xvalue **items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    Entry stack_[256] = {};
};

/* Reads one text under a valid configuration: a value into *out, or only a
 * verdict when out is NULL. budget, when given, loses one per value. */
bool readText(xstrview text, const xjsonreadconfig &config, size_t *budget, xvalue **out);

/* Writes one value under a valid configuration to proc. */
bool writeValue(const xvalue *value, const xjsonwriteconfig &config, xjsonwriteproc proc, ptr user);

/* Serialises into a new NUL-terminated text; *size excludes the NUL. */
str stringify(const xvalue *value, const xjsonwriteconfig &config, size_t *size);

/* How a notation names the failures of its file forms. */
struct FileErrors {
    cstr Domain;
    int32_t Code;
    cstr Read;
    cstr Write;
};

inline constexpr FileErrors kJsonFileErrors{TUZ_JSON_DOMAIN, XJSON_ERROR_IO, "failed to read JSON file",
                                            "failed to write JSON file"};

/* The whole file under limit, NUL behind; NULL with the file error wrapped. */
bytes loadFile(cstr path, size_t limit, const FileErrors &errors, size_t *size);
/* Publishes text (taken over and freed; NULL means serialising failed and
 * its error stands) in place of the file. */
bool saveFile(cstr path, str text, size_t size, const FileErrors &errors);

/* Makes an error of a notation's domain current, with the location data
 * "offset=N;line=N;column=N" when given. */
void raiseAt(cstr domain, xerrkind kind, int32_t code, cstr operation, cstr message, const xjsonlocation *location);

/* The location data of an error of exactly the given domain; NULL error or
 * output is the ARGUMENT preset, another domain or no location false. */
bool errorLocation(const xerror *error, cstr domain, xjsonlocation *location);

/* Reads data of the form "k1=N;k2=N;..." with exactly the given keys in
 * order into values; false (nothing written) when it does not match. */
bool scanFields(xstrview data, const char *const *keys, size_t count, uint64_t *values);

}  // namespace tuz::json

#endif
