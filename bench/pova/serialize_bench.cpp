// Request building and response reading of the chat-completions dialect:
// the body of a 200-message conversation built whole, against the stamped
// rebuild after one new message that reuses the serialized prefix (target:
// at most a tenth of the full build); and the chunk reader with response
// assembly over a 64 MiB event stream of text deltas, events already split
// (the splitter is measured with the transport). Run with --tuz-debug=off.
#include "assemble_internal.h"
#include "dialect_internal.h"

#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

// User turns, assistant turns with reasoning and a tool call, tool results.
void addConversation(pova_request *r, size_t count)
{
    std::string prose(600, 'x');
    for (size_t i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        switch (i % 3) {
        case 0:
            povaRequestAddTextMessage(r, POVA_ROLE_USER, ("Please look at file " + n + ". " + prose).c_str());
            break;
        case 1: {
            pova_message m;
            povaMessageInit(&m, POVA_ROLE_ASSISTANT);
            povaMessageSetContent(&m, ("Reading it now. " + prose).c_str());
            povaMessageSetReasoning(&m, "The user wants the file read first.");
            povaMessageAddToolCall(&m, ("call_" + n).c_str(), "read", "{\"path\":\"src/main.cpp\",\"lines\":200}");
            povaRequestAddMessage(r, &m);
            povaMessageUnit(&m);
            break;
        }
        default:
            povaRequestAddToolResult(r, ("call_" + std::to_string(i - 1)).c_str(), ("line\tof\tcode\n" + prose).c_str());
        }
    }
    povaRequestAddTool(r, "read", "Read a file", "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}}}",
                       true);
}

pova::DialectClient chatClient()
{
    pova::DialectClient c = {};
    c.provider = POVA_PROVIDER_OPENAI_COMPAT;
    c.model = "gpt-x";
    c.reasoningEffort = "high";
    c.apiKey = "";
    c.maxOutputTokens = 65536;
    return c;
}

void FullBuild200(benchmark::State &state)
{
    pova_request r;
    povaRequestInit(&r);
    addConversation(&r, 200);
    pova::DialectClient client = chatClient();
    pova_error err;
    size_t bytes = 0;
    for (auto _ : state) {
        char *body = pova::serializeRequest(pova::chatDialect(), client, &r, &err);
        bytes += strlen(body);
        povaFree(body);
    }
    state.SetBytesProcessed(int64_t(bytes));
    pova::prefixCacheUnit(client.cache);
    povaRequestUnit(&r);
}
BENCHMARK(FullBuild200);

void StampedRebuildAfterOneNewMessage(benchmark::State &state)
{
    pova_request r;
    povaRequestInit(&r);
    addConversation(&r, 200);
    int owner = 0;
    r.pStablePrefixOwner = &owner;
    r.uStablePrefixStamp = 1;
    r.iStableMessages = 200;
    pova::DialectClient client = chatClient();
    pova_error err;
    povaFree(pova::serializeRequest(pova::chatDialect(), client, &r, &err));
    size_t cachedLength = client.cache.text.length;
    povaRequestAddTextMessage(&r, POVA_ROLE_USER, "One more question about the file.");
    r.iStableMessages = 201;
    for (auto _ : state) {
        // Back to the 200 cached messages, so every round adds one.
        client.cache.messages = 200;
        client.cache.text.length = cachedLength;
        char *body = pova::serializeRequest(pova::chatDialect(), client, &r, &err);
        benchmark::DoNotOptimize(body);
        povaFree(body);
    }
    pova::prefixCacheUnit(client.cache);
    povaRequestUnit(&r);
}
BENCHMARK(StampedRebuildAfterOneNewMessage);

bool countText(void *total, const pova_event *e)
{
    if (e->eKind == POVA_EVENT_TEXT_DELTA)
        *static_cast<size_t *>(total) += e->u.tText.iLen;
    return true;
}

void ChunkReaderAssembly64MiB(benchmark::State &state)
{
    std::string delta = "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                        "\"model\":\"gpt-x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                        std::string(64, 'x') + "\"},\"finish_reason\":null}]}";
    const size_t events = (size_t(64) << 20) / (delta.size() + 8);
    for (auto _ : state) {
        pova::Assembly a;
        pova::assemblyInit(a);
        pova_error err;
        povaErrorInit(&err);
        size_t text = 0;
        a.error = &err;
        a.callbacks = pova_stream_callbacks{&text, countText};
        for (size_t i = 0; i < events; i++)
            pova::chatDialect().stream_event(a, pova::SseEvent{"", 0, delta.data(), delta.size()});
        pova::povaResponseFinalize(a);
        benchmark::DoNotOptimize(text);
        pova::assemblyUnit(a);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(events * (delta.size() + 8)));
}
BENCHMARK(ChunkReaderAssembly64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
