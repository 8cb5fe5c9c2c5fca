// A workspace with an agent for the file tools: calls a handler the way the
// pipeline does, keeps what it answered (image included), and runs the
// python3 peer that builds and checks fixtures independently.
#ifndef TARN_FILES_FIXTURE_H
#define TARN_FILES_FIXTURE_H

#include "files_internal.h"
#include "tarn/paths/paths_fixture.h"

#include <string>

namespace tarntest {

using Handler = tarn_result (*)(void *, const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *);

struct FileAnswer {
    tarn_result result = TARN_RESULT_OK;
    bool success = false;
    std::string text;
    std::string image;
    std::string mime;
    tarn_error_code code = TARN_ERROR_NONE;
    std::string message;
};

inline FileAnswer run(Workspace &ws, Handler handler, const std::string &json, xcancel *cancel = nullptr,
                      uint64_t deadline = POVA_DEADLINE_NEVER)
{
    tarn_tool_context context{};
    context.pAgent = ws.agent;
    context.sWorkspaceRoot = ws.root.c_str();
    context.pCancel = cancel;
    context.uDeadline = deadline;
    tarn_tool_output output;
    tarnToolOutputInit(&output);
    tarn_error error;
    FileAnswer a;
    a.result = handler(ws.agent, &context, json.c_str(), &output, &error);
    a.success = output.bSuccess;
    a.text = output.sContent ? output.sContent : "";
    if (output.pImageBytes)
        a.image.assign(reinterpret_cast<const char *>(output.pImageBytes), output.iImageSize);
    a.mime = output.sImageMime;
    a.code = error.eCode;
    a.message = error.sMessage;
    tarnToolOutputUnit(&output);
    return a;
}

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
