/* The host's contract with the applications it runs and the processes that
 * embed it: server and host records of nuvo.json (an ABI: fields are only
 * ever appended), the run states, the application-file calls, the stop
 * request and the embedding entry. C99; the application sees it through the
 * compiler's SDK file system. */
#ifndef NUVO_NUVOBASE_H
#define NUVO_NUVOBASE_H

#include <tuz/file.h>
#include <tuz/net.h>
#include <tuz/value.h>

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif


typedef int32_t NUVO_RunState;
#define NUVO_RUN_STARTING 0
#define NUVO_RUN_RUNNING 1
#define NUVO_RUN_RELOAD_FAILED 2
#define NUVO_RUN_STOPPING 3
#define NUVO_RUN_STOPPED 4

typedef struct NUVO_ServerInfo NUVO_ServerInfo;

typedef struct NUVO_HostInfo {
    bool Enabled;
    char *Name;
    char *Host;
    char *Path;
    char *DevLang;
    char *DevFile;
    char *TlsCA;
    char *TlsCert;
    char *TlsKey;
    NUVO_RunState State;
    void *Runtime;
    NUVO_ServerInfo *Server;
    xvalue *Custom;
    char *DevInc;
    char *DevLib;
    void *RuntimeLock;
} NUVO_HostInfo;

struct NUVO_ServerInfo {
    bool Enabled;
    char *Class;
    char *Name;
    char *IP;
    uint16_t Port;
    bool TLS;
    uint16_t PortTLS;
    char *IPTLS;
    uint32_t Backlog;
    size_t RecvLimit;
    NUVO_HostInfo *DefaultHost;
    uint32_t HostCount;
    NUVO_HostInfo **Hosts;
    NUVO_RunState State;
    void *Runtime;
    xnetengine *Engine;
    xvalue *Custom;
    void *Generation;
    void *ConfigOwner;
    uint16_t PortBound;
};

/* Class tests: "http" and "app" are assembled and served alike. Inline, so
 * the host exports only nuvo-prefixed names. */
static inline bool NUVO_ClassIsHttp(const char *serverClass)
{
    return serverClass && (strcmp(serverClass, "http") == 0 || strcmp(serverClass, "app") == 0);
}

/* Application files: a path is "/app/...", relative to the site, or an
 * absolute path inside the site directory. */
xfile *nuvoAppOpen(const char *path, const xfileoptions *options);
uint8_t *nuvoAppReadAll(const char *path, size_t *size);
bool nuvoAppStat(const char *path, bool followLink, xfileinfo *info);
const char *nuvoAppPath(void);
const char *nuvoAppPackagePath(void);

/* Raises the host's stop flag; the main loop notices it within 100 ms. */
void nuvoAppRequestStop(void);

/* ---- embedding entry ---- */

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
