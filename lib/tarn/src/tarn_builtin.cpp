/* The built-in tools: fixed rows registered into an agent's catalogue with
 * the agent as user data and the built-in permission describer, each made
 * parallel-safe without a serial group. */
#include "explore_internal.h"
#include "files_internal.h"
#include "mcp_internal.h"
#include "tarn_internal.h"

namespace tarn {

namespace {

// Tool rows become definitions bound to one agent, and those are entered in its catalogue one
// after another. The read-only set comes first and the full set builds on it, adding file changes,
// background tools, exec and, where a server is enabled, MCP discovery. Registration stops at the
// first failure, and rows entered before it stay registered.
constexpr const char *kBuiltinSource = "builtin";

struct BuiltinRow {
    const char *name;
    tarn_tool_effects effects;
    const char *source;
    const char *description;
    const char *schema;
    tarn_tool_execute_fn execute;
};

// The definition borrows the row's strings, which the catalogue copies. No owner callbacks are
// set, so a catalogue entry does not keep the agent alive.
tarn_tool_definition builtinDefinition(tarn_agent *agent, const BuiltinRow &row)
{
    tarn_tool_definition definition{};
    definition.sName = row.name;
    definition.sDescription = row.description;
    definition.sParametersJson = row.schema;
    definition.bStrict = true;
    definition.uEffects = row.effects;
    definition.OnExecute = row.execute;
    definition.pUserData = agent;
    definition.sSource = row.source;
    definition.OnDescribePermissions = tarnBuiltinDescribePermissions;
    definition.bParallelSafe = true;
    return definition;
}

// Builds and publishes a whole further generation, although the definition is already marked
// parallel-safe.
bool configureParallel(tarn_agent *agent, const char *name, tarn_error *error)
{
    tarn_tool_concurrency_config config;
    tarnToolConcurrencyConfigInit(&config);
    config.sToolName = name;
    config.bParallelSafe = true;
    return tarnAgentConfigureToolConcurrency(agent, &config, error);
}

// Registration must come first, because the concurrency step refuses a name it cannot find.
bool registerRow(tarn_agent *agent, const BuiltinRow &row, tarn_error *error)
{
    tarn_tool_definition definition = builtinDefinition(agent, row);
    return tarnAgentRegisterTool(agent, &definition, error) && configureParallel(agent, row.name, error);
}

bool agentGiven(tarn_agent *agent, tarn_error *error)
{
    if (agent)
        return true;
    tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent is null");
    return false;
}

}  // namespace

bool registerBuiltinReadOnlyTools(tarn_agent *agent, tarn_error *error)
{
    if (!agentGiven(agent, error))
        return false;
    const BuiltinRow read{kReadToolName, TARN_TOOL_EFFECT_READ, kBuiltinSource,
                          kReadToolDescription, kReadToolSchema, tarnToolRead};
    // A second call on the same agent ends here, since a taken name is refused.
    if (!registerRow(agent, read, error))
        return false;
    // The exploration tools replace their own source, so this step repeats.
    constexpr tarn_tool_execute_fn kExploreHandlers[] = {tarnToolLs, tarnToolGlob, tarnToolGrep};
    // Compares the counts alone; handlers and descriptors are paired by index, so their order must
    // match as well.
    static_assert(std::size(kExploreHandlers) == std::size(kExploreDescriptors));
    tarn_tool_definition explore[std::size(kExploreDescriptors)];
    for (size_t i = 0; i < std::size(kExploreDescriptors); ++i) {
        const ExploreDescriptor &d = kExploreDescriptors[i];
        explore[i] = builtinDefinition(agent, {d.name, TARN_TOOL_EFFECT_READ, kExploreSource, d.description,
                                               d.schema, kExploreHandlers[i]});
    }
    size_t removed = 0;
    // Swaps the whole group in one generation: a failure leaves the earlier exploration tools in
    // place.
    if (!tarnAgentReplaceToolsBySource(agent, kExploreSource, explore, std::size(explore), &removed, error))
        return false;
    for (const ExploreDescriptor &d : kExploreDescriptors)
        if (!configureParallel(agent, d.name, error))
            return false;
    return true;
}

// Without MCP this publishes 22 generations: 6 for the read-only set, then two for each of the 8
// rows added here.
bool registerBuiltinTools(tarn_agent *agent, tarn_error *error)
{
    if (!registerBuiltinReadOnlyTools(agent, error))
        return false;
    const BuiltinRow files[] = {
        {kWriteToolName, TARN_TOOL_EFFECT_WORKSPACE_WRITE, kBuiltinSource, kWriteToolDescription,
         kWriteToolSchema, tarnToolWrite},
        {kEditToolName, TARN_TOOL_EFFECT_WORKSPACE_WRITE, kBuiltinSource, kEditToolDescription, kEditToolSchema,
         tarnToolEdit},
    };
    for (const BuiltinRow &row : files)
        if (!registerRow(agent, row, error))
            return false;
    size_t count = 0;
    const BackgroundTool *background = backgroundTools(&count);
    for (size_t i = 0; i < count; i++) {
        const BackgroundTool &t = background[i];
        // The row is a temporary that lives until registerRow returns, which is long enough
        // because the strings are copied.
        if (!registerRow(agent, {t.name, t.effects, kBuiltinSource, t.description, t.schema, t.execute}, error))
            return false;
    }
    if (!registerRow(agent,
                     {"exec", TARN_TOOL_EFFECT_PROCESS, kBuiltinSource, execToolDescription(), execToolSchema(),
                      tarnToolExec},
                     error))
        return false;
    // With no enabled MCP server there is nothing to add and the result is success.
    return !runtimeHasEnabledMcpServer(agent->runtime) || tarnAgentRegisterMcpDiscoveryTools(agent, error);
}

}  // namespace tarn
