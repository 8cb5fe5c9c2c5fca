// A host started in the benchmark's own process: its site in a scratch
// directory, every server compiled, assembled on an automatic port and
// activated. Any failure aborts the benchmark.
#pragma once

#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/topology.h"
#include "core/start/assembly.h"

#include <tuz/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace benchhost {

// A scratch site holding one entry file; its path.
inline std::string siteWith(const char *name, const char *file, const char *text)
{
    std::string dir = std::string("/tmp/nuvo-") + name + "-XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    std::ofstream(dir + "/" + file) << text;
    nuvoVfsRuntimeInit();
    nuvoVfsMountConfigDir(dir.c_str());
    return dir;
}

// Parses json into config and starts its servers on an engine of its own.
inline void startSite(nuvoconfig *config, const std::string &json, uint32_t workers)
{
    if (!nuvoConfigParse("bench.json", tuzJsonParse(xstrview{json.data(), json.size()}), config))
        abort();
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = workers;
    config->Engine = tuzNetEngineCreate(&ec);
    tuzNetEngineStart(config->Engine);
    nuvoGenerationReaperStart();
    nuvoTopologyStart(config);
    char error[NUVO_MESSAGE_SIZE];
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        s->Engine = config->Engine;
        s->Port = 0;
        nuvoscript *script = nuvoScriptCompile(s->DefaultHost);
        if (!script)
            abort();
        nuvoScriptInstall(s->DefaultHost, script);
        if (!nuvoServerAssemble(s, true, error)) {
            fprintf(stderr, "%s\n", error);
            abort();
        }
    }
    if (!nuvoServersActivateAll(config))
        abort();
}

}  // namespace benchhost
