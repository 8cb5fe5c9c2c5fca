// ctest-label: concurrency
// One compiled template rendered by several threads at once, each with its
// own configuration and data: every render gives its own exact output, and
// the shared template and registry only see reference-count traffic.
#include <thread>
#include <vector>

#include "tuz/template/template_test_util.h"

namespace {

bool tag(xtemplatecall *call) { return tuzTemplateCallWrite(call, {"*", 1}); }

TEST(TemplateConcurrency, SharedTemplateRendersInParallel)
{
    const xtemplateextension ext{{"tag", 3}, XTEMPLATE_EXTENSION_FUNCTION, 0, 0, tag, nullptr, nullptr};
    xtemplateregistry *reg = tuzTemplateRegistryCreate(&ext, 1);
    ASSERT_NE(reg, nullptr);
    Tpl t = compile("{#foreach:items}{%this:03d}{@tag}{?loop.last::,}{#end}|{$name}",
                    [reg](xtemplateconfig &c) { c.Registry = reg; });
    tuzTemplateRegistryRelease(reg);
    ASSERT_TRUE(t.get());
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; k++)
        threads.emplace_back([&, k] {
            const std::string data = "{\"items\":[" + std::to_string(k) + ",7],\"name\":\"t" + std::to_string(k) + "\"}";
            const std::string want = "00" + std::to_string(k) + "*,007*|t" + std::to_string(k);
            Val v = json(data);
            for (int i = 0; i < kRounds; i++) {
                xtemplate *own = tuzTemplateRef(t);
                Rendered r = renderWith(own, v);
                tuzTemplateRelease(own);
                if (!r.ok || r.text != want) {
                    failures[k] = r.text;
                    break;
                }
            }
        });
    for (auto &th : threads)
        th.join();
    for (const auto &f : failures)
        EXPECT_EQ(f, "");
}

}  // namespace
