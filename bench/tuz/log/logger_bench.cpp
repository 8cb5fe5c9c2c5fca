// tuzLogFields with a message and two fields through a sink that formats the
// text line (FULL style) or the JSON object into a discarding writer, on 1 and
// 8 threads, against spdlog with the equivalent pattern through a sink that
// formats into a buffer and discards it. spdlog's own null sink, which skips
// formatting, is measured too for scale.
#include <tuz/logger.h>

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

bool discard(xbytesview data, ptr user)
{
    *static_cast<size_t *>(user) += data.Size;
    return true;
}

xlogresult textWrite(const xlogrecord *record, ptr user)
{
    size_t bytes = 0;
    if (!tuzLogTextWrite(record, static_cast<const xlogtextconfig *>(user), discard, &bytes, nullptr))
        return XLOG_RESULT_ERROR;
    benchmark::DoNotOptimize(bytes);
    return XLOG_RESULT_WRITTEN;
}

xlogresult jsonWrite(const xlogrecord *record, ptr user)
{
    size_t bytes = 0;
    if (!tuzLogJsonWrite(record, static_cast<const xlogjsonconfig *>(user), discard, &bytes, nullptr))
        return XLOG_RESULT_ERROR;
    benchmark::DoNotOptimize(bytes);
    return XLOG_RESULT_WRITTEN;
}

xlogtextconfig gText;
xlogjsonconfig gJson;

xlogger *makeLogger(xlogsinkwriteproc write, ptr config)
{
    xlogger *logger = tuzLogCreate(sv("app"), XLOG_INFO);
    xlogsinkconfig c{sv("discard"), XLOG_TRACE, write, nullptr, nullptr, config};
    xlogsink *sink = tuzLogSinkCreate(&c);
    tuzLogAttach(logger, sink);
    tuzLogSinkFree(sink);
    return logger;
}

xlogger *gTextLogger;
xlogger *gJsonLogger;

void run(benchmark::State &state, xlogger *logger)
{
    const xlogfield fields[] = {tuzLogFieldInt(sv("n"), 42), tuzLogFieldString(sv("user"), sv("alice"))};
    const xstrview message = sv("disk full");
    for (auto _ : state)
        if (tuzLogFields(logger, XLOG_INFO, message, fields, 2) != XLOG_RESULT_WRITTEN)
            state.SkipWithError("log failed");
}

void TuzLogFieldsText(benchmark::State &state) { run(state, gTextLogger); }
void TuzLogFieldsJson(benchmark::State &state) { run(state, gJsonLogger); }

// Formats every message with the logger's pattern and drops the bytes.
template <class Mutex>
class FormatDiscardSink : public spdlog::sinks::base_sink<Mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        benchmark::DoNotOptimize(formatted.size());
    }
    void flush_() override {}
};

std::shared_ptr<spdlog::logger> spdLogger(std::shared_ptr<spdlog::sinks::sink> sink)
{
    auto logger = std::make_shared<spdlog::logger>("app", sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n - %v",
                                                                      spdlog::pattern_time_type::utc));
    logger->set_level(spdlog::level::info);
    return logger;
}

std::shared_ptr<spdlog::logger> gSpdFormat1 =
    spdLogger(std::make_shared<FormatDiscardSink<spdlog::details::null_mutex>>());
std::shared_ptr<spdlog::logger> gSpdFormatMt = spdLogger(std::make_shared<FormatDiscardSink<std::mutex>>());
std::shared_ptr<spdlog::logger> gSpdNull = spdLogger(std::make_shared<spdlog::sinks::null_sink_mt>());

void spdRun(benchmark::State &state, spdlog::logger &logger)
{
    for (auto _ : state)
        logger.info("disk full n={} user=\"{}\"", 42, "alice");
}

void SpdlogFormatSink(benchmark::State &state) { spdRun(state, *gSpdFormat1); }
void SpdlogFormatSinkMt(benchmark::State &state) { spdRun(state, *gSpdFormatMt); }
void SpdlogNullSink(benchmark::State &state) { spdRun(state, *gSpdNull); }

struct Setup {
    Setup()
    {
        tuzLogTextConfigInit(&gText, XLOG_TEXT_FULL);
        tuzLogJsonConfigInit(&gJson);
        gTextLogger = makeLogger(textWrite, &gText);
        gJsonLogger = makeLogger(jsonWrite, &gJson);
    }
} gSetup;

BENCHMARK(TuzLogFieldsText);
BENCHMARK(TuzLogFieldsText)->Threads(8)->UseRealTime();
BENCHMARK(TuzLogFieldsJson);
BENCHMARK(TuzLogFieldsJson)->Threads(8)->UseRealTime();
BENCHMARK(SpdlogFormatSink);
BENCHMARK(SpdlogFormatSinkMt)->Threads(8)->UseRealTime();
BENCHMARK(SpdlogNullSink);
BENCHMARK(SpdlogNullSink)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
