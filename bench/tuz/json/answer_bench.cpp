// A small JSON answer as the sample site builds it per request (the
// incremental writer with four members, the time as "%FT%TZ", an HTTP date
// and the head through snprintf) against the same bytes from a hand-written
// snprintf with gmtime_r and strftime, the C library's way. The heap's
// debug tracking is off, as in the host.
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include "tuz_bench_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

xstrview view(const char *text) { return xstrview{text, strlen(text)}; }

// The head both answers share.
int head(const char *date, size_t size)
{
    char fields[220];
    int n = snprintf(fields, sizeof fields,
                     "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                     "Content-Length: %u\r\n\r\n",
                     date, unsigned(size));
    benchmark::DoNotOptimize(fields);
    return n;
}

void TuzAnswer(benchmark::State &state)
{
    uint32_t count = 0;
    for (auto _ : state) {
        char now[40];
        tuzTimeWrite(now, sizeof now, tuzNow(), 0, view("%FT%TZ"));
        xjsonwriteconfig config;
        tuzJsonWriteConfigInit(&config);
        xjsonwriter *w = tuzJsonWriterCreate(&config);
        tuzJsonWriterObject(w);
        tuzJsonWriterName(w, view("greeting"));
        tuzJsonWriterString(w, view("Hello from nuvo"));
        tuzJsonWriterName(w, view("requests"));
        tuzJsonWriterUInt(w, ++count);
        tuzJsonWriterName(w, view("uptime"));
        tuzJsonWriterUInt(w, 1234);
        tuzJsonWriterName(w, view("time"));
        tuzJsonWriterString(w, view(now));
        tuzJsonWriterEnd(w);
        size_t size = 0;
        char *body = tuzJsonWriterFinish(w) ? tuzJsonWriterTake(w, &size) : nullptr;
        tuzJsonWriterFree(w);
        char date[32];
        tuzTimeWriteHTTPDate(date, sizeof date, tuzNow());
        benchmark::DoNotOptimize(head(date, size_t(size)));
        benchmark::DoNotOptimize(body);
        tuzFree(body);
    }
}
BENCHMARK(TuzAnswer);

void SnprintfAnswer(benchmark::State &state)
{
    uint32_t count = 0;
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        gmtime_r(&ts.tv_sec, &tm);
        char now[40];
        strftime(now, sizeof now, "%FT%TZ", &tm);
        char body[256];
        int size = snprintf(body, sizeof body, "{\"greeting\":\"%s\",\"requests\":%u,\"uptime\":%u,\"time\":\"%s\"}",
                            "Hello from nuvo", ++count, 1234u, now);
        clock_gettime(CLOCK_REALTIME, &ts);
        gmtime_r(&ts.tv_sec, &tm);
        char date[32];
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        benchmark::DoNotOptimize(head(date, size_t(size)));
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(SnprintfAnswer);

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    return tuzBenchMain(argc, argv);
}
