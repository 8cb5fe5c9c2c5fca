/* The embedding entry: a process that embeds the host (a native shell with
 * its own window) runs it with a record and stops it again. Not served to
 * scripts, which run inside the host. */
#ifndef NUVO_NUVOEMBED_H
#define NUVO_NUVOEMBED_H

#include <nuvo/nuvobase.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nuvoembedready)(void *readyData, const char *serverName, const char *address);

/* 56 bytes; 64 with PackagePath (Size says which). */
typedef struct nuvoembed {
    uint64_t Size;
    const char *AppPath;
    const char *PackPath;
    uint32_t ArgCount;
    const char *const *Args;
    nuvoembedready OnReady;
    void *ReadyData;
    const char *PackagePath;
} nuvoembed;

int nuvoEmbedRun(const nuvoembed *record);
int32_t nuvoEmbedRequestStop(void);

#ifdef __cplusplus
}
#endif

#endif
