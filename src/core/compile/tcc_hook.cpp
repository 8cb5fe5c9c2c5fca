/* The embedded compiler's file-system hook. The build links a copy of the
 * compiler library whose open, read, lseek and close calls are renamed to
 * the nuvoTccHook functions below, and whose entry points that open inputs
 * are renamed to nuvoLibtcc_… so that the tcc_… wrappers here can mark the
 * state a thread is compiling. A read-only open on a marked thread whose
 * state has a bound TCCFileSystem goes through that table; every other call
 * goes to the system. Bindings and open inputs live in a side table keyed
 * by the state. Its dynamic-loader calls are renamed to the nuvoTccHook
 * functions too, so a link never reaches the process's own symbols. */
#include "core/compile/tcc_internal.h"

#include <tuz/charset.h>
#include <tuz/memory.h>
#include <tuz/spin.h>
#include <tuz_host.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

extern "C" {
void nuvoLibtcc_delete(TCCState *s);
int nuvoLibtcc_add_file(TCCState *s, const char *filename);
int nuvoLibtcc_compile_string(TCCState *s, const char *buf);
int nuvoLibtcc_relocate(TCCState *s, void *ptr);
int nuvoLibtcc_add_library(TCCState *s, const char *name);
int nuvoLibtcc_output_file(TCCState *s, const char *filename);
int nuvoLibtcc_run(TCCState *s, int argc, char **argv);
}

namespace {

constexpr uint32_t kTableSize = 72;
constexpr uint64_t kLargestInput = 4294967294u;

// One input the hook handed to the compiler: the table's file behind a
// reserved descriptor.
struct InputNode {
    TCCState *State;
    TCCFile *File;
    int Fd;
    InputNode *Next;
    InputNode *Prev;
};

struct Binding {
    TCCState *State;
    TCCFileSystem Fs;
    bool Bound;
    bool RuntimeLibrary;
    InputNode *Open;
    Binding *Next;
};

xspinlock g_lock = TUZ_SPIN_INIT;
Binding *g_bindings;
thread_local TCCState *t_compiling;
// Reserved numbers no input holds, kept for the next opens: a compile opens
// a few hundred headers, never more than a few at once.
constexpr size_t kSpareLimit = 16;
int g_spare[kSpareLimit];
size_t g_spareCount;

struct TableLock {
    TableLock() { tuzSpinLock(&g_lock); }
    ~TableLock() { tuzSpinUnlock(&g_lock); }
};

Binding *findBinding(TCCState *s)
{
    for (Binding *b = g_bindings; b; b = b->Next)
        if (b->State == s)
            return b;
    return nullptr;
}

InputNode *findInput(int fd)
{
    for (Binding *b = g_bindings; b; b = b->Next)
        for (InputNode *n = b->Open; n; n = n->Next)
            if (n->Fd == fd)
                return n;
    return nullptr;
}

void unlinkInput(InputNode *node)
{
    Binding *b = findBinding(node->State);
    if (node->Prev)
        node->Prev->Next = node->Next;
    else if (b)
        b->Open = node->Next;
    if (node->Next)
        node->Next->Prev = node->Prev;
}

// A reserved number: a spare one, or a new one.
int takeDescriptor()
{
    {
        TableLock lock;
        if (g_spareCount > 0)
            return g_spare[--g_spareCount];
    }
    return tuz::host::reserveDescriptor();
}

void giveDescriptor(int fd)
{
    {
        TableLock lock;
        if (g_spareCount < kSpareLimit) {
            g_spare[g_spareCount++] = fd;
            return;
        }
    }
    tuz::host::rawClose(fd);
}

// Closes the table's file and gives the reserved number back; the node is
// unlinked.
void closeInput(InputNode *node, const TCCFileSystem &fs)
{
    fs.Close(node->File);
    giveDescriptor(node->Fd);
    tuzFree(node);
}

// Marks the state a thread compiles for the hook, for one call.
struct Compiling {
    TCCState *Previous;
    explicit Compiling(TCCState *s) : Previous(t_compiling) { t_compiling = s; }
    ~Compiling() { t_compiling = Previous; }
};

bool validTable(const TCCFileSystem *fs)
{
    return fs->Version == TCC_FILE_SYSTEM_VERSION && fs->Size >= kTableSize && fs->Open && fs->Read && fs->Seek &&
           fs->Stat && fs->Close && !fs->Retain == !fs->Release;
}

int fail(int code)
{
    errno = code;
    return -1;
}

// The table bound to the thread's current state, copied; false without one.
bool currentTable(TCCFileSystem *fs)
{
    TCCState *s = t_compiling;
    if (!s)
        return false;
    TableLock lock;
    Binding *b = findBinding(s);
    if (!b || !b->Bound)
        return false;
    *fs = b->Fs;
    return true;
}

int openThroughTable(TCCState *s, const TCCFileSystem &fs, const char *path)
{
    if (!path)
        return fail(EINVAL);
    if (!tuzUtf8Valid(xstrview{path, strlen(path)}, nullptr))
        return fail(EINVAL);
    TCCFile *file = nullptr;
    errno = 0;
    int result = fs.Open(fs.Context, path, TCC_FILE_OPEN_READ, &file);
    if (result != TCC_FILE_SUCCESS || !file) {
        int code = result == TCC_FILE_NOT_FOUND ? ENOENT : (errno ? errno : EIO);
        if (file)
            fs.Close(file);
        return fail(code);
    }
    auto *node = static_cast<InputNode *>(tuzCalloc(1, sizeof(InputNode)));
    int fd = node ? takeDescriptor() : -1;
    if (fd < 0) {
        int code = node ? errno : ENOMEM;
        tuzFree(node);
        fs.Close(file);
        return fail(code);
    }
    node->State = s;
    node->File = file;
    node->Fd = fd;
    TableLock lock;
    Binding *b = findBinding(s);
    if (!b) {  // deleted meanwhile by another thread: a broken contract
        tuz::host::rawClose(fd);
        tuzFree(node);
        fs.Close(file);
        return fail(EBADF);
    }
    node->Next = b->Open;
    if (b->Open)
        b->Open->Prev = node;
    b->Open = node;
    return fd;
}

// The node and table behind a descriptor the hook handed out.
bool served(int fd, InputNode **node, TCCFileSystem *fs)
{
    if (fd < 0)
        return false;
    TableLock lock;
    InputNode *n = findInput(fd);
    if (!n)
        return false;
    *node = n;
    *fs = findBinding(n->State)->Fs;
    return true;
}

}  // namespace

extern "C" {

/* ---- the renamed system calls of the compiler library ---- */

int nuvoTccHookOpen(const char *path, int flags, ...)
{
    unsigned mode = 0;
    if (tuz::host::rawOpenHasMode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned);
        va_end(args);
    }
    TCCFileSystem fs;
    if (tuz::host::rawOpenReadOnly(flags) && currentTable(&fs))
        return openThroughTable(t_compiling, fs, path);
    return tuz::host::rawOpen(path, flags, mode);
}

int64_t nuvoTccHookRead(int fd, void *buffer, size_t size)
{
    InputNode *node;
    TCCFileSystem fs;
    if (!served(fd, &node, &fs))
        return tuz::host::rawRead(fd, buffer, size);
    if (size != 0 && !buffer)
        return fail(EFAULT);
    size_t count = 0;
    errno = 0;
    if (fs.Read(node->File, buffer, size, &count) != TCC_FILE_SUCCESS || count > size)
        return fail(errno ? errno : EIO);
    if (count > uint64_t(INT64_MAX))
        return fail(EOVERFLOW);
    return int64_t(count);
}

int64_t nuvoTccHookSeek(int fd, int64_t offset, int origin)
{
    InputNode *node;
    TCCFileSystem fs;
    if (!served(fd, &node, &fs))
        return tuz::host::rawSeek(fd, offset, origin);
    uint64_t position = 0;
    errno = 0;
    if (fs.Seek(node->File, offset, origin, &position) != TCC_FILE_SUCCESS)
        return fail(errno ? errno : EIO);
    // The compiler keeps input sizes and offsets in 32 bits.
    if (position > kLargestInput)
        return fail(EOVERFLOW);
    return int64_t(position);
}

int nuvoTccHookClose(int fd)
{
    InputNode *node;
    TCCFileSystem fs;
    {
        TableLock lock;
        node = fd >= 0 ? findInput(fd) : nullptr;
        if (node) {
            fs = findBinding(node->State)->Fs;
            unlinkInput(node);
        }
    }
    if (!node)
        return tuz::host::rawClose(fd);
    closeInput(node, fs);
    return 0;
}

/* ---- the compiler's dynamic-loader calls ---- */

// A script links against the host's tables, never against what the process
// has loaded: nothing is opened, and a name resolves from the tables alone.
void *nuvoTccHookLoad(const char *, int) { return nullptr; }

int nuvoTccHookUnload(void *) { return 0; }

void *nuvoTccHookSymbol(void *handle, const char *name)
{
    return handle || !name ? nullptr : const_cast<void *>(nuvoTccHostSymbol(name));
}

/* ---- the compiler's entry points, wrapped ---- */

int tcc_set_file_system(TCCState *s, const TCCFileSystem *fs)
{
    if (!s || (fs && !validTable(fs)))
        return fail(EINVAL);
    {
        TableLock lock;
        Binding *b = findBinding(s);
        if (b && b->Open)
            return fail(EBUSY);
    }
    auto *fresh = static_cast<Binding *>(tuzCalloc(1, sizeof(Binding)));
    if (!fresh)
        return fail(ENOMEM);
    TCCFileSystem table{};
    if (fs) {
        table = *fs;
        table.Size = kTableSize;
        if (table.Retain)
            table.Retain(table.Context);
    }
    TCCFileSystem old{};
    bool hadOld = false;
    {
        TableLock lock;
        Binding *b = findBinding(s);
        if (!b) {
            b = fresh;
            fresh = nullptr;
            b->State = s;
            b->Next = g_bindings;
            g_bindings = b;
        }
        hadOld = b->Bound;
        old = b->Fs;
        b->Fs = table;
        b->Bound = fs != nullptr;
    }
    tuzFree(fresh);
    if (hadOld && old.Release)
        old.Release(old.Context);
    return 0;
}

int tcc_add_quote_include_path(TCCState *s, const char *pathname)
{
    if (!s || !pathname)
        return fail(EINVAL);
    for (const char *p = pathname;;) {
        const char *end = strchr(p, ';');
        size_t size = end ? size_t(end - p) : strlen(p);
        if (size > 0) {
            char *element = static_cast<char *>(tuzMalloc(size + 1));
            if (!element)
                return fail(ENOMEM);
            memcpy(element, p, size);
            element[size] = '\0';
            tcc_add_include_path(s, element);
            tuzFree(element);
        }
        if (!end)
            return 0;
        p = end + 1;
    }
}

void tcc_delete(TCCState *s)
{
    if (!s)
        return;
    Binding *b = nullptr;
    {
        TableLock lock;
        for (Binding **link = &g_bindings; *link; link = &(*link)->Next)
            if ((*link)->State == s) {
                b = *link;
                *link = b->Next;
                break;
            }
    }
    if (b) {
        while (InputNode *node = b->Open) {
            b->Open = node->Next;
            closeInput(node, b->Fs);
        }
        if (b->Bound && b->Fs.Release)
            b->Fs.Release(b->Fs.Context);
        tuzFree(b);
    }
    nuvoLibtcc_delete(s);
}

int tcc_add_file(TCCState *s, const char *filename)
{
    Compiling mark(s);
    return nuvoLibtcc_add_file(s, filename);
}

int tcc_compile_string(TCCState *s, const char *buf)
{
    Compiling mark(s);
    return nuvoLibtcc_compile_string(s, buf);
}

void nuvoTccHookRuntimeLibrary(TCCState *s)
{
    TableLock lock;
    if (Binding *b = findBinding(s))
        b->RuntimeLibrary = true;
}

int tcc_relocate(TCCState *s, void *ptr)
{
    Compiling mark(s);
    // The compiler's runtime archive supplies only what is undefined by now,
    // as its own runtime step would; once per state.
    bool addRuntime = false;
    {
        TableLock lock;
        if (Binding *b = s ? findBinding(s) : nullptr) {
            addRuntime = b->RuntimeLibrary;
            b->RuntimeLibrary = false;
        }
    }
    if (addRuntime && nuvoLibtcc_add_file(s, "/lib/libtcc1.a") < 0)
        return -1;
    return nuvoLibtcc_relocate(s, ptr);
}

int tcc_add_library(TCCState *s, const char *name)
{
    Compiling mark(s);
    return nuvoLibtcc_add_library(s, name);
}

int tcc_output_file(TCCState *s, const char *filename)
{
    Compiling mark(s);
    return nuvoLibtcc_output_file(s, filename);
}

int tcc_run(TCCState *s, int argc, char **argv)
{
    Compiling mark(s);
    return nuvoLibtcc_run(s, argc, argv);
}

}  // extern "C"
