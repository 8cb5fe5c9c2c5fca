// ctest-label: concurrency
// A v2 tool that keeps its result writer past the callback: every later
// call is refused (CONTEXT where an error record is taken) without touching
// the finished call's memory, an old writer never reaches a newer call's,
// and a thread still writing while the callback returns is cut off cleanly.
#include "tarn/pipeline/pipeline_fixture.h"

#include <latch>
#include <thread>

using tarntest::Bench;
using tarntest::framed;

namespace {

constexpr tarn_tool_effects kRead = TARN_TOOL_EFFECT_READ;
constexpr char kGone[] = "tool result writer is no longer valid: its callback has returned";

TEST(WriterLate, KeptWriterIsRefusedAfterItsCallback)
{
    Bench b(tarntest::Settings{.store = true});
    std::vector<tarn_tool_result_writer *> kept;
    bool oldRefused = false;
    b.add("keep", kRead, {.v2 = [&](const tarn_tool_context *, const char *, tarn_tool_result_writer *w, tarn_error *) {
                              // A writer of an earlier call stays dead while this one is armed.
                              if (!kept.empty())
                                  oldRefused = !tarnToolResultWriterWriteText(kept.back(), "stale") &&
                                               !tarnToolResultWriterSetSuccess(kept.back(), false);
                              kept.push_back(w);
                              tarnToolResultWriterSetSuccess(w, true);
                              tarnToolResultWriterWriteText(w, "fresh");
                              return TARN_RESULT_OK;
                          }});
    EXPECT_EQ(b.call("keep", "{}", "call-1").text, framed("keep", true, "fresh"));
    EXPECT_EQ(b.call("keep", "{}", "call-2").text, framed("keep", true, "fresh"));
    EXPECT_TRUE(oldRefused);
    ASSERT_EQ(kept.size(), 2u);

    tarn_tool_context context{};
    context.pAgent = b.agent;
    for (tarn_tool_result_writer *w : kept) {
        EXPECT_FALSE(tarnToolResultWriterSetSuccess(w, false));
        EXPECT_FALSE(tarnToolResultWriterWrite(w, "late", 4));
        EXPECT_FALSE(tarnToolResultWriterWriteText(w, "late"));
        EXPECT_FALSE(tarnToolResultWriterSetImage(w, "i", 1, "image/png"));
        tarn_artifact_info info;
        tarnArtifactInfoInit(&info);
        tarn_error e;
        EXPECT_FALSE(tarnToolResultWriterSaveArtifact(w, &context, "t", 1, nullptr, &info, &e));
        EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
        EXPECT_STREQ(e.sMessage, kGone);
        tarn_tool_request_token token;
        tarnToolRequestTokenInit(&token);
        EXPECT_FALSE(tarnToolResultWriterPrepareRequest(w, &context, "svc", &token, &e));
        EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
        EXPECT_STREQ(e.sMessage, kGone);
    }
    EXPECT_EQ(tarnRuntimeArtifactCount(b.runtime), 0u);
}

// The worker keeps calling through the handle while the callback returns
// and the pipeline finishes the call: its calls before the seal land, the
// first refusal is final, and the result is what the callback wrote.
TEST(WriterLate, WriterInUseByAnotherThreadWhileTheCallbackReturns)
{
    Bench b;
    std::thread worker;
    size_t accepted = 0;
    b.add("racy", kRead, {.v2 = [&](const tarn_tool_context *, const char *, tarn_tool_result_writer *w, tarn_error *) {
                              tarnToolResultWriterSetSuccess(w, true);
                              tarnToolResultWriterWriteText(w, "done");
                              std::latch started(1);
                              worker = std::thread([w, &started, &accepted] {
                                  bool signalled = false;
                                  while (tarnToolResultWriterWrite(w, "", 0)) {
                                      accepted++;
                                      if (!signalled)
                                          started.count_down();
                                      signalled = true;
                                  }
                                  if (!signalled)
                                      started.count_down();
                                  // Refused once, refused for good.
                                  EXPECT_FALSE(tarnToolResultWriterWrite(w, "", 0));
                              });
                              started.wait();
                              return TARN_RESULT_OK;
                          }});
    EXPECT_EQ(b.call("racy").text, framed("racy", true, "done"));
    worker.join();
    EXPECT_GE(accepted, 1u);
}

}  // namespace
