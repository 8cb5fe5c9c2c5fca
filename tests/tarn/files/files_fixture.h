// The file tools' fixtures: JSON quoting, line-ending policies and the
// python3 peer that builds and checks files independently.
#ifndef TARN_FILES_FIXTURE_H
#define TARN_FILES_FIXTURE_H

#include "files_internal.h"
#include "tarn/paths/paths_fixture.h"

#include <string>

namespace tarntest {

// A JSON string literal of arbitrary bytes (control bytes as \u00XX).
inline std::string quote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string peer(const std::string &arguments)
{
    return shell(std::string(NUVO_PYTHON) + " '" NUVO_SOURCE_DIR "/scripts/files_tool_peer.py' " + arguments);
}

inline void setPolicy(Workspace &ws, tarn_eol_policy policy) { ws.agent->policy.eolPolicy = policy; }

}  // namespace tarntest

#endif
