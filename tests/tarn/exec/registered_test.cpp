// exec registered by a host with its built-in descriptor and reached
// through the tool pipeline, as the model would call it.
#include "tarn/exec/exec_fixture.h"
#include "tarn/paths/paths_fixture.h"

using namespace tarntest;

TEST(ExecRegistered, RunsThroughThePipeline)
{
    Workspace w;
    // The empty braces zero every field that is not assigned below.
    tarn_tool_definition d{};
    d.sName = "exec";
    d.sDescription = tarn::execToolDescription();
    d.sParametersJson = tarn::execToolSchema();
    d.bStrict = true;
    d.uEffects = TARN_TOOL_EFFECT_PROCESS;
    d.OnExecute = tarnToolExec;
    d.pUserData = w.agent;
    d.OnDescribePermissions = tarnBuiltinDescribePermissions;
    d.bParallelSafe = true;
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterTool(w.agent, &d, &e)) << e.sMessage;

    struct Case {
        const char *arguments;
        bool success;
        const char *contains;
    } cases[] = {
        {"{\"argv\":[\"/bin/echo\",\"via pipeline\"]}", true, "\"text\":\"via pipeline\\n\""},
        {"{\"argv\":[\"/bin/sh\",\"-c\",\"exit 4\"]}", false, "\"state\":\"failed\""},
        {"{\"argv\":[]}", false, "argv must contain 1-256 strings"},
    };
    for (const Case &c : cases) {
        // The call holds pointers into these buffers, so they are declared inside the iteration
        // and outlive tarnToolExecute.
        char id[] = "call-1", name[] = "exec";
        std::string arguments = c.arguments;
        pova_tool_call call{id, name, arguments.data()};
        char *text = nullptr;
        // Starts as the opposite of the expected value, so a call that never writes it fails the
        // check.
        bool success = !c.success, applied = false;
        tarn_result r = tarnToolExecute(w.agent, &call, 1, nullptr, 0, nullptr, &text, &success, &applied, nullptr,
                                        nullptr, nullptr, &e);
        // A tool that fails still gives TARN_RESULT_OK: "exit 4" and the empty argv are reported
        // through success and the text, not through the result.
        EXPECT_EQ(r, TARN_RESULT_OK) << c.arguments << ": " << e.sMessage;
        EXPECT_EQ(success, c.success) << c.arguments;
        // The text is copied before tuzFree, and a null pointer becomes an empty string so that
        // the search below stays valid.
        std::string out = text ? text : "";
        EXPECT_NE(out.find(c.contains), std::string::npos) << c.arguments << " gave " << out;
        tuzFree(text);
    }
}
