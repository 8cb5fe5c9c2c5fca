// ctest-label: concurrency
// Roster snapshots and the agent tool read while another thread keeps
// replacing the roster: every generation a reader holds stays whole.
#include "tarn/pipeline/pipeline_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarntest;

// Roster k holds k entries "r<k>-0" .. "r<k>-(k-1)".
std::vector<std::string> rosterNames(size_t k)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < k; i++)
        names.push_back("r" + std::to_string(k) + "-" + std::to_string(i));
    return names;
}

// A retained roster reads as one complete generation.
bool rosterWhole(tarn_subagent_catalog *roster)
{
    size_t k = tarnSubagentCatalogCount(roster);
    std::vector<std::string> expected = rosterNames(k);
    tarn_subagent_definition_info info;
    tarnSubagentDefinitionInfoInit(&info);
    for (size_t i = 0; i < k; i++) {
        if (!tarnSubagentCatalogDefinitionAt(roster, i, &info) || expected[i] != info.sName ||
            info.uCatalogGeneration != tarnSubagentCatalogGeneration(roster))
            return false;
    }
    return true;
}

// The "agent" tool of a retained catalogue lists one roster: its first
// entry names the roster size, and that many entries follow.
bool toolWhole(tarn_tool_catalog *catalog)
{
    tarn_tool_info info;
    for (size_t i = 0; tarnToolCatalogToolAt(catalog, i, &info); i++) {
        if (std::string(info.sName) != "agent")
            continue;
        std::string text = info.sDescription;
        size_t at = text.find("Roster: r");
        if (at == std::string::npos)
            return false;
        size_t k = std::stoul(text.substr(at + 9));
        size_t entries = 1;
        for (size_t p = text.find("; r", at); p != std::string::npos; p = text.find("; r", p + 1))
            entries++;
        return entries == k;
    }
    return true;
}

TEST(RosterRace, SnapshotsStayWholeWhileTheRosterIsReplaced)
{
    Bench b;
    constexpr size_t kRounds = 300;
    std::vector<std::vector<std::string>> names;
    for (size_t k = 0; k <= 8; k++)
        names.push_back(rosterNames(k));
    std::atomic<bool> done{false};
    std::atomic<size_t> faults{0};

    auto reader = [&] {
        uint64_t last = 0;
        size_t reads = 0;
        while (!done.load() || reads == 0) {
            tarn_subagent_catalog *roster = tarnAgentSubagentCatalogSnapshot(b.agent);
            tarn_tool_catalog *tools = tarnAgentToolCatalogSnapshot(b.agent);
            uint64_t generation = tarnSubagentCatalogGeneration(roster);
            if (!roster || generation < last || !rosterWhole(roster) || !toolWhole(tools))
                faults++;
            last = generation;
            if (tarnAgentSubagentTypeCount(b.agent) > 8)
                faults++;
            tarnToolCatalogRelease(tools);
            tarnSubagentCatalogRelease(roster);
            reads++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back(reader);

    for (size_t round = 0; round < kRounds; round++) {
        const std::vector<std::string> &set = names[round % names.size()];
        std::vector<tarn_subagent_definition_config> defs(set.size());
        for (size_t i = 0; i < set.size(); i++) {
            tarnSubagentDefinitionConfigInit(&defs[i]);
            defs[i].sName = set[i].c_str();
            defs[i].sDescription = "d";
            defs[i].sSystemPrompt = "p";
        }
        tarn_error e;
        if (!tarnAgentReplaceSubagentDefinitions(b.agent, defs.data(), defs.size(), &e)) {
            ADD_FAILURE() << e.sMessage; // the readers still have to be joined
            break;
        }
    }
    done.store(true);
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(faults.load(), 0u);
}

}  // namespace
