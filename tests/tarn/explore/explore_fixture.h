// A workspace with an agent for the exploration tools: calls a handler the
// way the pipeline does and keeps what it answered.
#ifndef TARN_EXPLORE_FIXTURE_H
#define TARN_EXPLORE_FIXTURE_H

#include "explore_internal.h"
#include "tarn/paths/paths_fixture.h"

#include <sys/stat.h>

#include <string>

namespace tarntest {

using Handler = tarn_result (*)(void *, const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *);

struct Answer {
    tarn_result result = TARN_RESULT_OK;
    bool success = false;
    std::string text;
    tarn_error_code code = TARN_ERROR_NONE;
    std::string message;
};

inline Answer call(Workspace &ws, Handler handler, const std::string &json, xcancel *cancel = nullptr,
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
    Answer a;
    a.result = handler(ws.agent, &context, json.c_str(), &output, &error);
    a.success = output.bSuccess;
    a.text = output.sContent ? output.sContent : "";
    a.code = error.eCode;
    a.message = error.sMessage;
    tarnToolOutputUnit(&output);
    return a;
}

inline void touch(const fs::path &path, const std::string &data = "")
{
    fs::create_directories(path.parent_path());
    spit(path, data);
}

// The generated tree of every entry kind (scripts/make_explore_tree.py).
inline void generateTree(const std::string &dest)
{
    std::string command = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/scripts/make_explore_tree.py '" + dest + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

// The output without its trailing notes in brackets.
inline std::string withoutNotes(const std::string &text)
{
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[start] != '[')
            kept.append(text, start, end - start);
        start = end;
    }
    return kept;
}

}  // namespace tarntest

#endif
