// Template rendering of a 1,000-row HTML table (foreach, if, number and time
// formats, HTML escaping) against python3's Jinja2 rendering the same table
// from the same data with a template compiled once (timed by python itself;
// its output must equal ours byte for byte), plus compiling a 1 MiB
// template.
#include <benchmark/benchmark.h>
#include <tuz/memory.h>
#include <tuz/template.h>
#include <tuz/time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr int kRows = 1000;
constexpr int64_t kBaseMillis = 1700000000000;  // 2023-11-14 22:13:20 UTC

const char kTemplate[] =
    "<table>\n{#foreach:rows}<tr><td>{%id:05d}</td><td>{$name}</td><td>{%price:,.2f}</td>"
    "<td>{&when:%Y-%m-%d %H:%M}</td>{#if:active}<td>yes</td>{#else}<td>no</td>{#end}</tr>\n{#end}</table>\n";

const char kJinja[] =
    "<table>\n{% for r in rows %}<tr><td>{{ '%05d' % r.id }}</td><td>{{ r.name }}</td>"
    "<td>{{ '{:,.2f}'.format(r.price) }}</td><td>{{ r.when.strftime('%Y-%m-%d %H:%M') }}</td>"
    "{% if r.active %}<td>yes</td>{% else %}<td>no</td>{% endif %}</tr>\n{% endfor %}</table>\n";

std::string rowName(int i) { return "item " + std::to_string(i) + (i % 3 ? " & co" : " <b>") + (i % 7 ? "" : " 'x'"); }
double rowPrice(int i) { return (i * 7919 % 100000) / 100.0 + i * 13.0; }
/* xtime counts milliseconds from 0001-01-01; the rows start from a Unix time. */
xtime rowTime(int i)
{
    xtime epoch = 0;
    tuzDate(1970, 1, 1, &epoch);
    return epoch + kBaseMillis + int64_t(i) * 3600 * 1000 * 7;
}

xvalue *tableData()
{
    xvalue *rows = tuzValueArray();
    for (int i = 0; i < kRows; i++) {
        xvalue *row = tuzValueObject();
        const std::string name = rowName(i);
        tuzValueObjectSetNew(row, {"id", 2}, tuzValueInt(i));
        tuzValueObjectSetNew(row, {"name", 4}, tuzValueString({name.data(), name.size()}));
        tuzValueObjectSetNew(row, {"price", 5}, tuzValueFloat(rowPrice(i)));
        tuzValueObjectSetNew(row, {"when", 4}, tuzValueTime(rowTime(i)));
        tuzValueObjectSetNew(row, {"active", 6}, tuzValueBool(i % 4 != 0));
        tuzValueArrayAppendNew(rows, row);
    }
    xvalue *root = tuzValueObject();
    tuzValueObjectSetNew(root, {"rows", 4}, rows);
    return root;
}

struct Table {
    xtemplate *T = tuzTemplateCompile({kTemplate, sizeof kTemplate - 1});
    xvalue *Data = tableData();
    xtemplaterenderconfig Config{};
    Table()
    {
        tuzTemplateRenderHtmlConfigInit(&Config);
        Config.Root = Data;
    }
    std::string render() const
    {
        xstrbuf out{};
        tuzTemplateRenderTo(T, &Config, &out);
        std::string s(out.Data ? out.Data : "", out.Size);
        tuzStrBufFree(&out);
        return s;
    }
};

const Table &table()
{
    static const Table t;
    return t;
}

void BM_TemplateRenderTable(benchmark::State &state)
{
    const Table &t = table();
    if (!t.T) {
        state.SkipWithError("compile failed");
        return;
    }
    xstrbuf out{};
    tuzStrBufReserve(&out, 1 << 17);
    size_t bytes = 0;
    for (auto _ : state) {
        tuzStrBufClear(&out);
        if (!tuzTemplateRenderTo(t.T, &t.Config, &out)) {
            state.SkipWithError("render failed");
            break;
        }
        bytes += out.Size;
    }
    tuzStrBufFree(&out);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_TemplateRenderTable)->Unit(benchmark::kMicrosecond);

/* Seconds of each of Jinja2's renders; the output goes to outPath once. */
std::vector<double> jinjaTimes(int runs, const std::string &outPath)
{
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string tplPath = dir + "/tuz_template_bench.j2";
    std::ofstream(tplPath, std::ios::binary) << kJinja;
    std::string cmd = "python3 -c '\n"
                      "import sys, time, datetime, jinja2\n"
                      "env = jinja2.Environment(autoescape=True, keep_trailing_newline=True)\n"
                      "t = env.from_string(open(sys.argv[1]).read())\n"
                      "rows = []\n"
                      "for i in range(" + std::to_string(kRows) + "):\n"
                      "    name = \"item %d\" % i + (\" & co\" if i % 3 else \" <b>\") + (\"\" if i % 7 else \" \\x27x\\x27\")\n"
                      "    price = (i * 7919 % 100000) / 100.0 + i * 13.0\n"
                      "    when = datetime.datetime.fromtimestamp((" + std::to_string(kBaseMillis) +
                      " + i * 3600 * 1000 * 7) / 1000, datetime.timezone.utc)\n"
                      "    rows.append({\"id\": i, \"name\": name, \"price\": price, \"when\": when, \"active\": i % 4 != 0})\n"
                      "open(sys.argv[2], \"w\").write(t.render(rows=rows))\n"
                      "for _ in range(int(sys.argv[3])):\n"
                      "    s = time.perf_counter(); t.render(rows=rows); print(time.perf_counter() - s)\n"
                      "' " + tplPath + " " + outPath + " " + std::to_string(runs);
    std::vector<double> times;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return times;
    for (double t; std::fscanf(p, "%lf", &t) == 1;)
        times.push_back(t);
    pclose(p);
    std::remove(tplPath.c_str());
    return times;
}

void BM_Jinja2RenderTable(benchmark::State &state)
{
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string outPath = dir + "/tuz_template_bench.out";
    const std::vector<double> times = jinjaTimes(int(state.max_iterations), outPath);
    std::ifstream in(outPath, std::ios::binary);
    const std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(outPath.c_str());
    if (times.size() != size_t(state.max_iterations)) {
        state.SkipWithError("python3 with jinja2 did not run");
        return;
    }
    if (theirs != table().render()) {
        state.SkipWithError("Jinja2's output differs from ours");
        return;
    }
    size_t k = 0;
    for (auto _ : state)
        state.SetIterationTime(times[k++]);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
    state.SetBytesProcessed(int64_t(state.iterations() * theirs.size()));
}
BENCHMARK(BM_Jinja2RenderTable)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TemplateCompile1MiB(benchmark::State &state)
{
    std::string source;
    while (source.size() < (1u << 20))
        source += kTemplate;
    source.resize(1u << 20);
    // Cut at a row boundary so every block closes.
    source.resize(source.rfind("</table>\n") + 9);
    for (auto _ : state) {
        xtemplate *t = tuzTemplateCompile({source.data(), source.size()});
        if (!t) {
            state.SkipWithError("compile failed");
            break;
        }
        tuzTemplateRelease(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * source.size()));
}
BENCHMARK(BM_TemplateCompile1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
