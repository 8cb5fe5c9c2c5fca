/* Static sites of HTTP hosts: the site of each enabled host (its root and
 * the "static" settings), the serving of GET and HEAD from it through the
 * server generation's file-system snapshot, the host's error pages and the
 * built-in page, and the file pump that streams a file to a connection
 * through its transport (a small file leaves with its head), resumed when
 * the transport is writable again. */
#include "core/http/http_server.h"
#include "core/http/file_cache.h"

#include <tuz/charset.h>
#include <tuz/codec.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>
#include <tuz/value.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kInlineFile = 8192;
// Small files are kept whole per site and larger ones open; a change on disk
// shows within a second. Open files are few per site: every site keeps its
// own, and descriptors are the process's to share with its connections.
constexpr nuvofilecachelimits kFileCache = {
    .Entries = 1024,
    .Bytes = 4 * 1024 * 1024,
    .FileBytes = kInlineFile,
    .Handles = 64,
    .RecheckMs = 1000,
};
constexpr const char *kHtml = "text/html; charset=utf-8";

// The runtime's code for a process or system out of file descriptors.
constexpr int32_t kTooManyOpenFiles = 4;

// Set when an open failed for want of descriptors or memory while this
// thread answers a request: the name may well exist, so the answer is 503,
// not 404.
thread_local bool tOpenStarved = false;

const char *const kReserved[] = {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection",
                                 "Keep-Alive",     "Upgrade",      "Trailer",           "Proxy-Connection"};

struct MimeEntry {
    const char *Ext;
    const char *Type;
};

const MimeEntry kMime[] = {
    {"html", kHtml},
    {"htm", kHtml},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"mp4", "video/mp4"},
    {"zip", "application/zip"},
};

xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }
const char *nameOf(const NUVO_HostInfo *h) { return h && h->Name ? h->Name : "?"; }

xvalue *staticConfig(const NUVO_HostInfo *host)
{
    return host && host->Custom ? tuzValueObjectGet(host->Custom, TUZ_STR_LITERAL("static")) : nullptr;
}

xvalue *staticKey(const NUVO_HostInfo *host, const char *key)
{
    xvalue *config = staticConfig(host);
    return config && tuzValueType(config) == XVALUE_OBJECT ? tuzValueObjectGet(config, sv(key)) : nullptr;
}

bool stringOf(const xvalue *v, xstrview *out) { return v && tuzValueType(v) == XVALUE_STRING && tuzValueGetString(v, out); }

bool reservedName(xstrview name)
{
    for (const char *r : kReserved)
        if (tuzHttpTokenEqual(name, sv(r)))
            return true;
    return false;
}

bool statusKey(xstrview key)
{
    return key.Size == 3 && key.Data[0] >= '4' && key.Data[0] <= '5' && key.Data[1] >= '0' && key.Data[1] <= '9' &&
           key.Data[2] >= '0' && key.Data[2] <= '9';
}

char *siteRoot(NUVO_HostInfo *host, nuvogeneration *g)
{
    if (host->Path && *host->Path) {
        if (tuzPathIsAbs(host->Path))
            return tuzStrDup(host->Path);
        return tuzPathJoin(nuvoAppPath(), host->Path);
    }
    return tuzStrDup(g && g->Snapshot.Root ? g->Snapshot.Root : nuvoAppPath());
}

bool readHeaders(nuvostaticsite *site, const xvalue *headers, char *error)
{
    const char *name = nameOf(site->Host);
    if (tuzValueType(headers) != XVALUE_OBJECT) {
        nuvoFormatMessage(error, "http host '%s' static.headers expect object", name);
        return false;
    }
    size_t count = tuzValueCount(headers);
    if (count > NUVO_STATIC_EXTRA_FIELDS) {
        nuvoFormatMessage(error, "http host '%s' static.headers exceeds %u fields", name,
                          unsigned(NUVO_STATIC_EXTRA_FIELDS));
        return false;
    }
    size_t total = 0;
    xstrview keys[NUVO_STATIC_EXTRA_FIELDS], values[NUVO_STATIC_EXTRA_FIELDS];
    for (size_t i = 0; i < count; ++i) {
        xvalue *v = tuzValueObjectAt(headers, i, &keys[i]);
        if (!tuzHttpTokenValid(keys[i]) || !stringOf(v, &values[i]) || !tuzHttpFieldValueValid(values[i]) ||
            reservedName(keys[i])) {
            tuzClearError();
            nuvoFormatMessage(error, "http host '%s' static.headers contains invalid HTTP field or reserved response field",
                              name);
            return false;
        }
        size_t add = keys[i].Size + values[i].Size;
        if (add < keys[i].Size || add > SIZE_MAX - 2 - total) {
            nuvoFormatMessage(error, "http host '%s' static.headers is too large", name);
            return false;
        }
        total += add + 2;
    }
    site->HeaderBlock = static_cast<char *>(tuzMalloc(total ? total : 1));
    if (!site->HeaderBlock) {
        nuvoFormatMessage(error, "out of memory building static.headers");
        return false;
    }
    site->HeaderBlockSize = total;
    char *at = site->HeaderBlock;
    for (size_t i = 0; i < count; ++i) {
        memcpy(at, keys[i].Data, keys[i].Size);
        at[keys[i].Size] = 0;
        xstrview n{at, keys[i].Size};
        at += keys[i].Size + 1;
        memcpy(at, values[i].Data, values[i].Size);
        at[values[i].Size] = 0;
        site->Extra[site->ExtraCount++] = rimofield{n, xstrview{at, values[i].Size}};
        at += values[i].Size + 1;
    }
    return true;
}

bool readStatic(nuvostaticsite *site, char *error)
{
    const char *name = nameOf(site->Host);
    xvalue *config = staticConfig(site->Host);
    if (!config)
        return true;
    if (tuzValueType(config) != XVALUE_OBJECT) {
        nuvoFormatMessage(error, "http host '%s' custom field 'static' expect object", name);
        return false;
    }
    xvalue *deny = tuzValueObjectGet(config, TUZ_STR_LITERAL("deny_dotfiles"));
    if (deny && tuzValueType(deny) != XVALUE_BOOL) {
        nuvoFormatMessage(error, "http host '%s' static.deny_dotfiles expect bool", name);
        return false;
    }
    if (xvalue *index = tuzValueObjectGet(config, TUZ_STR_LITERAL("index"))) {
        if (tuzValueType(index) != XVALUE_ARRAY) {
            nuvoFormatMessage(error, "http host '%s' static.index expect array", name);
            return false;
        }
        for (size_t i = 0, n = tuzValueCount(index); i < n; ++i) {
            xstrview s;
            if (!stringOf(tuzValueArrayGet(index, i), &s) || !nuvoSafeRelative(s) || s.Data[0] == '.') {
                nuvoFormatMessage(error, "http host '%s' static.index[%llu] expect safe relative string", name,
                                  static_cast<unsigned long long>(i));
                return false;
            }
        }
    }
    if (xvalue *pages = tuzValueObjectGet(config, TUZ_STR_LITERAL("error_pages"))) {
        if (tuzValueType(pages) != XVALUE_OBJECT) {
            nuvoFormatMessage(error, "http host '%s' static.error_pages expect object", name);
            return false;
        }
        for (size_t i = 0, n = tuzValueCount(pages); i < n; ++i) {
            xstrview key, value;
            xvalue *v = tuzValueObjectAt(pages, i, &key);
            if (!statusKey(key) || !stringOf(v, &value) || !nuvoSafeRelative(value)) {
                nuvoFormatMessage(error, "http host '%s' static.error_pages expects 400..599 keys and safe relative values",
                                  name);
                return false;
            }
        }
    }
    xvalue *headers = tuzValueObjectGet(config, TUZ_STR_LITERAL("headers"));
    return !headers || readHeaders(site, headers, error);
}

nuvostaticsite *siteOf(nuvohttpconn *c)
{
    nuvohttpserver *s = c->Server;
    for (uint32_t i = 0; i < s->SiteCount; ++i)
        if (s->Sites[i]->Host == c->RequestHost)
            return s->Sites[i];
    return nullptr;
}

bool isHead(const nuvohttpconn *c) { return c->Head.MethodCode == RIMO_METHOD_HEAD; }

// A C source or header by its name, in any ASCII case.
bool sourceName(const char *path)
{
    size_t n = strlen(path);
    char last = n ? char(path[n - 1] | 0x20) : 0;
    return n >= 3 && path[n - 2] == '.' && path[n - 3] != '/' && (last == 'c' || last == 'h');
}

// The field the host adds to an answer of this status: a 405 names the
// methods the static site serves.
bool statusField(uint16_t status, rimofield *field)
{
    if (status != 405)
        return false;
    *field = rimofield{TUZ_STR_LITERAL("Allow"), TUZ_STR_LITERAL("GET, HEAD")};
    return true;
}

nuvohttpresponse fileResponse(nuvohttpconn *c, const nuvostaticsite *site, uint16_t status, uint64_t size,
                              const char *type)
{
    nuvohttpresponse r{};
    r.Status = status;
    r.ContentType = type;
    r.ContentLength = size;
    r.Head = isHead(c);
    for (uint32_t i = 0; i < site->ExtraCount; ++i)
        r.Extra[r.ExtraCount++] = site->Extra[i];
    if (statusField(status, &r.Extra[r.ExtraCount]))
        ++r.ExtraCount;
    return r;
}

// Answers with bytes in hand: the head and body leave in one send.
void serveBytes(nuvohttpconn *c, const nuvostaticsite *site, uint16_t status, const uint8_t *body, size_t size,
                const char *type)
{
    nuvohttpresponse r = fileResponse(c, site, status, size, type);
    if (!r.Head) {
        r.Body = body;
        r.BodySize = size;
    }
    if (!nuvoHttpWriteHead(c, &r)) {
        tuzClearError();
        c->CloseRequested = true;
    }
}

// Answers with a file of the site; a failed head or send closes the connection.
void serveFile(nuvohttpconn *c, const nuvostaticsite *site, uint16_t status, xfile *file, uint64_t size,
               const char *type)
{
    nuvohttpresponse r = fileResponse(c, site, status, size, type);
    // A small file is read whole and leaves with its head in one send.
    uint8_t body[kInlineFile];
    if (!r.Head && size > 0 && size <= kInlineFile) {
        size_t got = 0;
        bool read = tuzReadAtFull(file, 0, body, size_t(size), &got) && got == size;
        tuzClose(file);
        if (!read) {
            tuzClearError();
            c->CloseRequested = true;
            return;
        }
        serveBytes(c, site, status, body, size_t(size), type);
        return;
    }
    if (!nuvoHttpWriteHead(c, &r)) {
        tuzClose(file);
        c->CloseRequested = true;
        return;
    }
    if (r.Head || size == 0) {
        tuzClose(file);
        return;
    }
    if (!nuvoHttpSendFile(c, file, size))
        c->CloseRequested = true;
}

// Answers with a file the site's cache keeps open; the caller keeps its reference.
void serveShared(nuvohttpconn *c, const nuvostaticsite *site, nuvofileshare *share, uint64_t size, const char *type)
{
    nuvohttpresponse r = fileResponse(c, site, 200, size, type);
    if (!nuvoHttpWriteHead(c, &r)) {
        tuzClearError();
        c->CloseRequested = true;
        return;
    }
    if (!r.Head && size > 0 && !nuvoHttpSendShared(c, share, size))
        c->CloseRequested = true;
}

// Opens a file of the site with the stamp of what was opened; null when the
// name opens no regular file or the site must not serve it.
xfile *openStamped(const nuvostaticsite *site, nuvogeneration *generation, const char *relative, xfileinfo *info)
{
    char *path = tuzPathJoin(site->Root, relative);
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ;
    const nuvovfssnapshot &snap = generation->Snapshot;
    // The check and the open see the same canonical name, so no spelling of
    // a private file reaches it.
    char *mapped = path ? nuvoAppPathMap(snap.Root, path) : nullptr;
    bool hidden = mapped && (nuvoAppPrivate(mapped) || (site->HidesSources && sourceName(mapped)));
    xfile *file = mapped && !hidden ? tuzVfsOpen(snap.Vfs, mapped, &options) : nullptr;
    if (!file && mapped && !hidden) {
        const xerror *e = tuzGetError();
        tOpenStarved |= e && (tuzErrorKind(e) == XERR_MEMORY || tuzErrorSystemCode(e) == kTooManyOpenFiles);
    }
    tuzFree(mapped);
    tuzFree(path);
    // Another name of a private file (a hard or symbolic link) is that file.
    if (file && tuzFileStat(file, info) && info->Type == XFILE_TYPE_FILE && !nuvoAppPrivateIdentity(info))
        return file;
    tuzClose(file);
    tuzClearError();
    return nullptr;
}

struct SiteFiles {
    const nuvostaticsite *Site;
    nuvogeneration *Generation;
};

// The stamp of a relative name as the site's open would find it (the site
// directory over the archive), for the file cache; a name the site must not
// serve reads as gone.
bool statRelative(void *context, const char *relative, xfileinfo *info)
{
    auto *f = static_cast<SiteFiles *>(context);
    const nuvovfssnapshot &snap = f->Generation->Snapshot;
    char *path = tuzPathJoin(f->Site->Root, relative);
    char *mapped = path ? nuvoAppPathMap(snap.Root, path) : nullptr;
    bool hidden = mapped && (nuvoAppPrivate(mapped) || (f->Site->HidesSources && sourceName(mapped)));
    bool ok = mapped && !hidden && tuzVfsStat(snap.Vfs, mapped, true, info) && !nuvoAppPrivateIdentity(info);
    tuzFree(mapped);
    tuzFree(path);
    if (!ok)
        tuzClearError();
    return ok;
}

// Answers a file from the site's cache, filling it on a miss; true when
// answered. Otherwise *file is the open file to serve (null when the name
// opens no file).
bool serveCached(nuvohttpconn *c, const nuvostaticsite *site, const char *relative, xfile **file, uint64_t *size)
{
    nuvogeneration *g = c->Base.Generation;
    *file = nullptr;
    if (!site->Files) {
        *file = nuvoStaticOpen(site, g, relative, size);
        return false;
    }
    SiteFiles context{site, g};
    uint8_t body[kInlineFile];
    size_t cached = 0;
    nuvofileshare *share = nullptr;
    int64_t now = nuvoHttpClockMs();
    // Files the compiler reads become private while the generation lives.
    uint64_t epoch = nuvoAppPrivateEpoch();
    if (nuvoFileCacheGet(site->Files, relative, now, epoch, statRelative, &context, body, &cached, &share)) {
        if (share) {
            serveShared(c, site, share, cached, nuvoMimeType(relative));
            nuvoFileShareRelease(share);
        } else {
            serveBytes(c, site, 200, body, cached, nuvoMimeType(relative));
        }
        return true;
    }
    // The stamp is the opened file's, taken before any read: a change after
    // it shows at the next recheck rather than being kept.
    xfileinfo stamp;
    *file = openStamped(site, g, relative, &stamp);
    if (!*file)
        return false;
    *size = stamp.Size;
    if (stamp.Size > kInlineFile) {
        // Kept open only where ranges can go from the handle at any offset.
        bool native = tuzFileNative(*file) >= 0;
        tuzClearError();
        if (!native)
            return false;
        share = nuvoFileShareCreate(*file);
        *file = nullptr;
        if (!share) {
            tuzClearError();
            nuvoHttpSendError(c, 500);
            return true;
        }
        if (!nuvoFileCachePutOpen(site->Files, relative, &stamp, share, now, epoch))
            tuzClearError();
        serveShared(c, site, share, stamp.Size, nuvoMimeType(relative));
        nuvoFileShareRelease(share);
        return true;
    }
    size_t got = 0;
    bool read = tuzReadAtFull(*file, 0, body, size_t(*size), &got) && got == *size;
    tuzClose(*file);
    *file = nullptr;
    if (!read) {
        tuzClearError();
        c->CloseRequested = true;
        return true;
    }
    if (!nuvoFileCachePut(site->Files, relative, &stamp, body, got, now, epoch))
        tuzClearError();
    serveBytes(c, site, 200, body, got, nuvoMimeType(relative));
    return true;
}

// A directory asked for without its trailing slash moves to the name with
// one (the query kept), so the relative links of its index resolve.
void redirectToDirectory(nuvohttpconn *c, const nuvostaticsite *site, const rimotarget &target)
{
    bool query = target.Flags & RIMO_TARGET_HAS_QUERY;
    size_t size = target.Path.Size + 1 + (query ? 1 + target.Query.Size : 0);
    char local[2048];
    char *location = size <= sizeof local ? local : static_cast<char *>(tuzMalloc(size));
    if (!location) {
        nuvoHttpSendError(c, 500);
        return;
    }
    memcpy(location, target.Path.Data, target.Path.Size);
    size_t at = target.Path.Size;
    location[at++] = '/';
    if (query) {
        location[at++] = '?';
        memcpy(location + at, target.Query.Data, target.Query.Size);
    }
    nuvohttpresponse r{};
    r.Status = 301;
    r.Head = isHead(c);
    for (uint32_t i = 0; i < site->ExtraCount; ++i)
        r.Extra[r.ExtraCount++] = site->Extra[i];
    r.Extra[r.ExtraCount++] = rimofield{TUZ_STR_LITERAL("Location"), xstrview{location, size}};
    if (!nuvoHttpWriteHead(c, &r)) {
        tuzClearError();
        c->CloseRequested = true;
    }
    if (location != local)
        tuzFree(location);
}

bool errorPageFile(nuvohttpconn *c, uint16_t status)
{
    char key[8];
    snprintf(key, sizeof key, "%u", unsigned(status));
    xvalue *pages = staticKey(c->RequestHost, "error_pages");
    xvalue *page = pages && tuzValueType(pages) == XVALUE_OBJECT ? tuzValueObjectGet(pages, sv(key)) : nullptr;
    xstrview path;
    nuvostaticsite *site = siteOf(c);
    if (!site || !stringOf(page, &path) || path.Size == 0 || path.Size > 511 || !nuvoSafeRelative(path))
        return false;
    char name[512];
    memcpy(name, path.Data, path.Size);
    name[path.Size] = 0;
    uint64_t size = 0;
    xfile *file = nuvoStaticOpen(site, c->Base.Generation, name, &size);
    if (!file)
        return false;
    serveFile(c, site, status, file, size, strchr(name, '.') ? nuvoMimeType(name) : kHtml);
    return true;
}

/* ---- the file pump ---- */

enum class Pumped { Finished, Pending, Failed };

Pumped pump(nuvohttpconn *c)
{
    nuvofilesend &f = c->File;
    nuvotransport *transport = &c->Base.Transport;
    while (f.Source.Remaining > 0) {
        size_t room = nuvoTransportWritable(transport);
        if (room == 0)
            return Pumped::Pending;
        size_t step = 0;
        xnetresult sent = nuvoFileSourceSend(transport, &f.Source, room, &step);
        if (sent == XNET_RESULT_AGAIN) {
            tuzClearError();
            return Pumped::Pending;
        }
        if (sent != XNET_RESULT_OK)
            return Pumped::Failed;
        nuvoConnRegistryTouch(&c->Base);
    }
    // Every byte is queued: the queue keeps the order of what follows and a
    // close sends it out first, so no Drain needs waiting for (one that the
    // last send completed inline may never come).
    f.Done = true;
    nuvoFileSourceEnd(&f.Source);
    return Pumped::Finished;
}

// Runs the pump unless it is running further up the stack.
Pumped pumpOnce(nuvohttpconn *c)
{
    nuvofilesend &f = c->File;
    if (f.Pumping) {
        f.PumpAgain = true;
        return Pumped::Pending;
    }
    f.Pumping = true;
    Pumped result;
    do {
        f.PumpAgain = false;
        result = pump(c);
    } while (result == Pumped::Pending && f.PumpAgain);
    f.Pumping = false;
    return result;
}

// Starts the pump of a source just begun; false when the send failed.
bool sendStart(nuvohttpconn *c)
{
    uint32_t previous = c->State;
    c->State = NUVO_HTTP_SENDING_FILE;
    Pumped result = pumpOnce(c);
    if (result == Pumped::Pending)
        return true;
    nuvoHttpFileClear(c);
    c->State = previous;
    return result == Pumped::Finished;
}

}  // namespace

extern "C" {

const char *nuvoMimeType(const char *name)
{
    const char *base = name ? strrchr(name, '/') : nullptr;
    base = base ? base + 1 : name;
    const char *dot = base ? strrchr(base, '.') : nullptr;
    if (!dot || dot == base)
        return "application/octet-stream";
    xstrview ext = sv(dot + 1);
    for (const MimeEntry &m : kMime)
        if (tuzHttpTokenEqual(ext, sv(m.Ext)))
            return m.Type;
    return "application/octet-stream";
}

bool nuvoSafeRelative(xstrview text)
{
    if (!text.Data || text.Size == 0)
        return false;
    for (size_t i = 0; i < text.Size; ++i) {
        auto b = uint8_t(text.Data[i]);
        if (b < 0x20 || b == 0x7F || b == '\\')
            return false;
    }
    return tuzPathIsLocal(text, XPATH_NATIVE);
}

nuvostaticsite *nuvoStaticSiteCreate(NUVO_HostInfo *host, nuvogeneration *generation, char *error)
{
    auto *site = static_cast<nuvostaticsite *>(tuzCalloc(1, sizeof(nuvostaticsite)));
    if (!site)
        return nullptr;
    site->Host = host;
    site->Root = siteRoot(host, generation);
    if (!site->Root) {
        nuvoFormatMessage(error, "http host '%s' static root path allocation failed", nameOf(host));
        nuvoStaticSiteFree(site);
        return nullptr;
    }
    xfileinfo info;
    tuzClearError();
    const nuvovfssnapshot *snap = generation ? &generation->Snapshot : nullptr;
    if (!snap || !nuvoVfsStatMapped(snap->Vfs, snap->Root, site->Root, true, &info) ||
        info.Type != XFILE_TYPE_DIRECTORY) {
        const xerror *e = tuzGetError();
        nuvoFormatMessage(error, "http host '%s' cannot open static root '%s'%s%s", nameOf(host), site->Root,
                          e ? ": " : "", e ? tuzErrorMessage(e) : "");
        tuzClearError();
        nuvoStaticSiteFree(site);
        return nullptr;
    }
    if (!readStatic(site, error)) {
        nuvoStaticSiteFree(site);
        return nullptr;
    }
    char *mapped = nuvoAppPathMap(snap->Root, site->Root);
    site->HidesSources = mapped && strcmp(mapped, "/app") == 0;
    tuzFree(mapped);
    // Without its cache the site still serves, from the file system.
    site->Files = nuvoFileCacheCreate(&kFileCache);
    tuzClearError();
    return site;
}

void nuvoStaticSiteFree(nuvostaticsite *site)
{
    if (!site)
        return;
    tuzFree(site->Root);
    tuzFree(site->HeaderBlock);
    nuvoFileCacheFree(site->Files);
    tuzFree(site);
}

xfile *nuvoStaticOpen(const nuvostaticsite *site, nuvogeneration *generation, const char *relative, uint64_t *size)
{
    xfileinfo info;
    xfile *file = openStamped(site, generation, relative, &info);
    if (file)
        *size = info.Size;
    return file;
}

void nuvoHttpSendError(nuvohttpconn *c, uint16_t status)
{
    if (errorPageFile(c, status))
        return;
    char page[128];
    int n = snprintf(page, sizeof page,
                     "<!DOCTYPE html><html><head><title>%u</title></head><body><h1>%u</h1><hr>nuvo</body></html>",
                     unsigned(status), unsigned(status));
    nuvohttpresponse r{};
    r.Status = status;
    r.ContentType = kHtml;
    r.ContentLength = uint64_t(n);
    r.Head = isHead(c);
    if (statusField(status, &r.Extra[0]))
        r.ExtraCount = 1;
    if (!nuvoHttpWriteHead(c, &r) || (!r.Head && !nuvoHttpSend(c, page, size_t(n))))
        c->CloseRequested = true;
}

void nuvoHttpServeStatic(nuvohttpconn *c)
{
    rimomethod method = c->Head.MethodCode;
    if (method != RIMO_METHOD_GET && method != RIMO_METHOD_HEAD)
        return nuvoHttpSendError(c, 405);
    rimotarget target;
    if (!tuzHttpTargetParse(c->Head.Method, c->Head.Target, &target)) {
        tuzClearError();
        return nuvoHttpSendError(c, 400);
    }
    xstrview raw = target.Path;
    if (raw.Size == 0 && target.Form == RIMO_TARGET_ABSOLUTE)
        raw = TUZ_STR_LITERAL("/");
    if (raw.Size == 0)
        return nuvoHttpSendError(c, 400);
    tOpenStarved = false;
    char local[2048];
    char *decoded = raw.Size < sizeof local ? local : static_cast<char *>(tuzMalloc(raw.Size + 1));
    if (!decoded)
        return nuvoHttpSendError(c, 500);
    size_t size = 0;
    uint16_t status = 0;
    if (!tuzPercentDecode(raw, decoded, raw.Size, &size)) {
        tuzClearError();
        status = 400;
    } else if (c->Server->PathLimit != 0 && size > c->Server->PathLimit) {
        status = 414;
    } else if (size == 0 || decoded[0] != '/') {
        status = 400;
    } else if (size > 1 && decoded[1] == '/') {
        status = 403;
    }
    decoded[status ? 0 : size] = 0;
    xstrview path{decoded, size};
    for (size_t i = 0; !status && i < size; ++i) {
        auto b = uint8_t(decoded[i]);
        if (b < 0x20 || b == 0x7F)
            status = 400;
        else if (b == '\\')
            status = 403;
    }
    // Names reach the file system as UTF-8: anything else is a bad request, not a lookup failure.
    if (!status && !tuzUtf8Valid(path, nullptr)) {
        tuzClearError();
        status = 400;
    }
    if (!status && size > 1 && !tuzPathIsLocal(xstrview{decoded + 1, size - 1}, XPATH_NATIVE))
        status = 403;
    bool denyDots = true;
    if (xvalue *deny = staticKey(c->RequestHost, "deny_dotfiles"); deny && tuzValueType(deny) == XVALUE_BOOL)
        tuzValueGetBool(deny, &denyDots);
    for (size_t i = 1, start = 1; !status && i <= size; ++i) {
        if (i < size && decoded[i] != '/')
            continue;
        xstrview segment{decoded + start, i - start};
        if (segment.Size == 2 && segment.Data[0] == '.' && segment.Data[1] == '.')
            status = 403;
        else if (denyDots && segment.Size > 0 && segment.Data[0] == '.')
            status = 403;
        start = i + 1;
    }
    nuvostaticsite *site = status ? nullptr : siteOf(c);
    if (!status && !site)
        status = 500;
    nuvogeneration *g = c->Base.Generation;
    if (!status) {
        const char *relative = decoded + 1;
        // Files are what is asked for most: open first. A name that ends in a
        // slash or does not open is looked up as a directory by its index
        // names, which open only inside a directory, so no walk tells a
        // directory from a miss beforehand.
        if (decoded[size - 1] != '/') {
            uint64_t fileSize = 0;
            xfile *file = nullptr;
            bool answered = serveCached(c, site, relative, &file, &fileSize);
            if (file)
                serveFile(c, site, 200, file, fileSize, nuvoMimeType(relative));
            if (answered || file) {
                if (decoded != local)
                    tuzFree(decoded);
                return;
            }
        }
        // The index names in order; a missing or non-array "index" is the single "index.html".
        xvalue *index = staticKey(c->RequestHost, "index");
        bool listed = index && tuzValueType(index) == XVALUE_ARRAY;
        size_t count = listed ? tuzValueCount(index) : 1;
        status = 404;
        for (size_t i = 0; i < count; ++i) {
            xstrview name = TUZ_STR_LITERAL("index.html");
            if (listed && (!stringOf(tuzValueArrayGet(index, i), &name) || !nuvoSafeRelative(name) ||
                           name.Data[0] == '.'))
                continue;
            size_t dirSize = size - 1;
            while (dirSize && relative[dirSize - 1] == '/')
                --dirSize;
            char *candidate = static_cast<char *>(tuzMalloc(dirSize + 1 + name.Size + 1));
            if (!candidate) {
                tuzClearError();
                tOpenStarved = true;
                break;
            }
            size_t at = 0;
            if (dirSize) {
                memcpy(candidate, relative, dirSize);
                candidate[dirSize] = '/';
                at = dirSize + 1;
            }
            memcpy(candidate + at, name.Data, name.Size);
            candidate[at + name.Size] = 0;
            uint64_t fileSize = 0;
            xfile *file = nullptr;
            bool answered = false;
            if (decoded[size - 1] != '/') {
                file = nuvoStaticOpen(site, g, candidate, &fileSize);
                if (file) {
                    tuzClose(file);
                    redirectToDirectory(c, site, target);
                }
            } else {
                answered = serveCached(c, site, candidate, &file, &fileSize);
                if (file)
                    serveFile(c, site, 200, file, fileSize, nuvoMimeType(candidate));
            }
            tuzFree(candidate);
            if (file || answered) {
                status = 0;
                break;
            }
        }
    }
    if (decoded != local)
        tuzFree(decoded);
    if (status == 404 && tOpenStarved)
        status = 503;
    if (status)
        nuvoHttpSendError(c, status);
}

bool nuvoHttpSendFile(nuvohttpconn *c, xfile *file, uint64_t size)
{
    nuvofilesend &f = c->File;
    if (f.Active) {
        tuzClose(file);
        return false;
    }
    f = nuvofilesend{};
    f.Active = true;
    if (!nuvoFileSourceBegin(&c->Base.Transport, &f.Source, file, size)) {
        nuvoHttpFileClear(c);
        return false;
    }
    return sendStart(c);
}

bool nuvoHttpSendShared(nuvohttpconn *c, nuvofileshare *share, uint64_t size)
{
    nuvofilesend &f = c->File;
    if (f.Active)
        return false;
    f = nuvofilesend{};
    f.Active = true;
    nuvoFileSourceBeginShared(&c->Base.Transport, &f.Source, share, size);
    return sendStart(c);
}

void nuvoHttpFileResume(nuvohttpconn *c)
{
    if (!c->File.Active)
        return;
    Pumped result = pumpOnce(c);
    if (result == Pumped::Pending)
        return;
    bool closeAfter = c->File.CloseAfterSend;
    nuvoHttpFileClear(c);
    c->State = NUVO_HTTP_FINISH_BODY;
    if (result == Pumped::Failed || closeAfter) {
        nuvoHttpConnClose(c);
        return;
    }
    nuvoHttpConnProcess(c);
}

void nuvoHttpFileClear(nuvohttpconn *c)
{
    nuvofilesend &f = c->File;
    nuvoFileSourceEnd(&f.Source);
    f = nuvofilesend{};
}

}  // extern "C"
