/* What a script's compiler state is given, for the SDK completeness check
 * (tests/check_sdk_complete.py) and the build log:
 *
 *   nuvo_sdk_tables counts          each symbol table's size, one line
 *   nuvo_sdk_tables list            TABLE<TAB>NAME for every registered name
 *   nuvo_sdk_tables headers DIR     every served header, written under DIR
 *   nuvo_sdk_tables compile FILE    compiles FILE in a non-restricted state
 *                                   through the SDK file system and relocates */
#include "core/compile/sdk_vfs.h"
#include "core/compile/tcc_internal.h"

#include <tuz/file.h>
#include <tuz/memory.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Runs one command and turns its outcome into the exit code. The two listing commands share one
// loop over kTables in main, while the other two work through the SDK file system's records or a
// real compiler state. Success is 0 and a usage error is 2, a value that compile also returns when
// compilation fails, so only the message on stderr tells these apart.
struct Table {
    nuvotcctable Id;
    const char *Name;
};
constexpr Table kTables[] = {{NUVO_TCC_TABLE_RUNTIME, "runtime"},
                             {NUVO_TCC_TABLE_HOST, "host"},
                             {NUVO_TCC_TABLE_COMPILER, "compiler"},
                             {NUVO_TCC_TABLE_EXTENSION, "extension"},
                             {NUVO_TCC_TABLE_C_LIBRARY, "c-library"}};

// Takes names that end in ".h" under one of two roots. rfind with position 0 can match at the
// start only, which makes it a prefix test.
bool served(const std::string &name)
{
    auto ends = [&](const char *tail) {
        size_t n = strlen(tail);
        return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
    };
    return ends(".h") && (name.rfind("nuvo/", 0) == 0 || name.rfind("tcc/include/", 0) == 0);
}

// Recreates each record's directories under dir and stops at the first failure, leaving the files
// already written in place.
int headers(const char *dir)
{
    for (size_t i = 0; i < nuvoSdkRecordCount(); ++i) {
        const NuvoSdkRecord *r = nuvoSdkRecordAt(i);
        if (!served(r->Name))
            continue;
        const uint8_t *data = nullptr;
        uint8_t *owned = nuvoSdkBlobLoad(r, &data);
        std::filesystem::path path = std::filesystem::path(dir) / r->Name;
        std::filesystem::create_directories(path.parent_path());
        // Missing data skips the open, so it ends in the same error branch as a file that cannot
        // be opened.
        FILE *f = data ? fopen(path.c_str(), "wb") : nullptr;
        bool ok = f && fwrite(data, 1, r->Decoded, f) == r->Decoded;
        // fclose stands first so that it runs even after a short write. Its result counts because
        // buffered bytes may fail to reach the disk until then.
        if (f)
            ok = fclose(f) == 0 && ok;
        // Freed after the write, since data may point into this buffer.
        tuzFree(owned);
        if (!ok) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

int compile(const char *file)
{
    size_t size = 0;
    uint8_t *source = tuzFileReadAll(file, &size);
    if (!source || !nuvoVfsRuntimeInit()) {
        fprintf(stderr, "cannot read %s or start the file systems\n", file);
        return 1;
    }
    nuvo_tcc_config config;
    nuvoTccConfigInit(&config);
    TCCState *s = nuvoTccCreate(&config, nullptr, nullptr, 0, nullptr);
    // The copy supplies the terminating NUL that tcc_compile_string needs, which the size-counted
    // file data is not assumed to have.
    std::string text(reinterpret_cast<char *>(source), size);
    tuzFree(source);
    // The first stage to fail sets the number, and later stages are not tried. It is both the
    // index into stage below and the exit code: 2 means the compile step failed.
    int result = !s ? 1 : tcc_compile_string(s, text.c_str()) != 0 ? 2 : tcc_relocate(s, TCC_RELOCATE_AUTO) < 0 ? 3 : 0;
    const char *stage[] = {"", "create", "compile", "relocate"};
    if (result)
        fprintf(stderr, "%s failed\n", stage[result]);
    nuvoDestroyTCC(s);
    nuvoVfsRuntimeShutdown();
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "counts" || command == "list") {
        for (const Table &t : kTables) {
            const size_t count = nuvoTccSymbolCount(t.Id);
            // The loop variable is a reference, so its address equals the array's start for the
            // first table alone, which prints the heading instead of a comma.
            if (command == "counts")
                printf("%s%s %zu", &t == kTables ? "SDK symbol tables: " : ", ", t.Name, count);
            // The command is part of the loop condition, so counts prints no names.
            for (size_t i = 0; command == "list" && i < count; ++i)
                printf("%s\t%s\n", t.Name, nuvoTccSymbolAt(t.Id, i).Name);
        }
        size_t macros = 0;
        const char *const *names = nuvoTccFeatureMacros(&macros);
        if (command == "counts")
            printf("; feature macros %zu\n", macros);
        for (size_t i = 0; command == "list" && i < macros; ++i)
            printf("macro\t%s\n", names[i]);
        return 0;
    }
    if (command == "headers" && argc == 3)
        return headers(argv[2]);
    if (command == "compile" && argc == 3)
        return compile(argv[2]);
    fprintf(stderr, "usage: %s counts | list | headers DIR | compile FILE\n", argv[0]);
    return 2;
}
