/* The compiler host: creates and configures one compiler state for a
 * script or for an application's nested compiler. The state reads every
 * file through the host's compiler file system, links against the host's
 * own functions by name, and sees the SDK headers through "/include" and
 * "/nuvo". A script's state looks up only the names it leaves undefined,
 * when it is relocated (the compiler's dynamic-loader calls are the host's
 * lookup); a nested compiler's state gets every table registered with
 * tcc_add_symbol and links under -nostdlib, as it may write executables.
 * Either way the compiler never looks into the process. */
#include "core/compile/tcc_internal.h"

#include "core/compile/markdown.h"

#include "sdk/tuz.h"

#include <dasko/dasko.h>
#include <nuvo_image.h>
#include <plov.h>
#include <pova/pova.h>
#include <pova/session.h>
#include <tarn/tarn.h>

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr cstr kDomain = "nuvo.tcc";
constexpr size_t kPathElementLimit = 1022;

#define NUVO_SYM(name) {#name, reinterpret_cast<const void *>(&name)},
const nuvotccsymbol kRuntimeSymbols[] = {
#include "nuvo_runtime_symbols.inc"
};

// The host API in its table order, with nuvoAppStat beside the other
// application-file calls.
const nuvotccsymbol kHostSymbols[] = {
    NUVO_SYM(nuvoServerFind) NUVO_SYM(nuvoServerRetain) NUVO_SYM(nuvoServerRelease) NUVO_SYM(nuvoEnumServers)
    NUVO_SYM(nuvoHostFind) NUVO_SYM(nuvoEnumHosts) NUVO_SYM(nuvoConfigRoot) NUVO_SYM(nuvoReloadHost)
    NUVO_SYM(nuvoReloadServer) NUVO_SYM(nuvoReloadAll) NUVO_SYM(nuvoReloadHostSubmit)
    NUVO_SYM(nuvoReloadServerSubmit) NUVO_SYM(nuvoReloadAllSubmit) NUVO_SYM(nuvoReloadQuery) NUVO_SYM(nuvoTimerAfter)
    NUVO_SYM(nuvoTimerCancel) NUVO_SYM(nuvoAppPath) NUVO_SYM(nuvoAppArgumentCount) NUVO_SYM(nuvoAppArgument)
    NUVO_SYM(nuvoAppPackagePath) NUVO_SYM(nuvoAppRequestStop) NUVO_SYM(nuvoAppRequestRestart)
    NUVO_SYM(nuvoAppConfirm) NUVO_SYM(nuvoAppInstallPackage) NUVO_SYM(nuvoAppPackageInstallPending)
    NUVO_SYM(nuvoApplicationVfs) NUVO_SYM(nuvoAppOpen) NUVO_SYM(nuvoAppReadAll) NUVO_SYM(nuvoAppStat)
    NUVO_SYM(nuvoCredentialProtectionAvailable) NUVO_SYM(nuvoCredentialSeal) NUVO_SYM(nuvoCredentialUnseal)
    NUVO_SYM(nuvoOpenExternalUrl) NUVO_SYM(nuvoSystemProxyResolve) NUVO_SYM(nuvoCurrentProcessId)
    NUVO_SYM(nuvoDiskAvailableBytes) NUVO_SYM(nuvoBackgroundLeaseAcquire) NUVO_SYM(nuvoBackgroundLeaseRenew)
    NUVO_SYM(nuvoBackgroundLeaseRelease) NUVO_SYM(nuvoRootRenameNoReplace) NUVO_SYM(nuvoRootReplaceFile)
    NUVO_SYM(nuvoFetch) NUVO_SYM(nuvoFetchResponseUnit) NUVO_SYM(nuvoExtensionEnabled) NUVO_SYM(nuvoExtensionCount)
    NUVO_SYM(nuvoExtensionName) NUVO_SYM(nuvoTccConfigInit) NUVO_SYM(nuvoCreateTCCEx) NUVO_SYM(nuvoCreateTCC)
    NUVO_SYM(nuvoDestroyTCC) NUVO_SYM(nuvoSwapTake) NUVO_SYM(nuvoTlsRefresh)};

// The extension table: blocks in extension order, each sorted by name: the
// model client with its conversation sessions, the agent runtime, the
// Markdown renderer, the OAuth2 client, the window front end, image
// validation and reliable UDP.
#define NUVO_SYM_AS(name, function) {name, reinterpret_cast<const void *>(&function)},
const nuvotccsymbol kExtensionSymbols[] = {
    // Model client
    NUVO_SYM(povaCallCancel) NUVO_SYM(povaCallDestroy) NUVO_SYM(povaCallFuture) NUVO_SYM(povaCallWait)
    NUVO_SYM(povaClientBuildRequestJson) NUVO_SYM(povaClientComplete) NUVO_SYM(povaClientConfigInit)
    NUVO_SYM(povaClientCreate) NUVO_SYM(povaClientDestroy) NUVO_SYM(povaClientGetModelProfile)
    NUVO_SYM(povaClientSetHooks) NUVO_SYM(povaClientSetModelProfile) NUVO_SYM(povaClientStart)
    NUVO_SYM(povaCompactionAbort) NUVO_SYM(povaCompactionBegin) NUVO_SYM(povaCompactionDestroy)
    NUVO_SYM(povaCompactionEstimatedTokens) NUVO_SYM(povaCompactionEvaluateSummary)
    NUVO_SYM(povaCompactionNormalizeSummary) NUVO_SYM(povaCompactionPrompt) NUVO_SYM(povaCompactionSetUsage)
    NUVO_SYM(povaCompactionThroughSequence) NUVO_SYM(povaDialectForProvider) NUVO_SYM(povaEmitEvent)
    NUVO_SYM(povaErrorCodeName) NUVO_SYM(povaErrorDomainName) NUVO_SYM(povaErrorInit) NUVO_SYM(povaErrorRetryable)
    NUVO_SYM(povaErrorSet) NUVO_SYM(povaErrorSetCause) NUVO_SYM(povaErrorStageName) NUVO_SYM(povaEstimateMessageTokens)
    NUVO_SYM(povaEstimateTextTokens) NUVO_SYM(povaExecutorInit) NUVO_SYM(povaFinishReasonName) NUVO_SYM(povaFree)
    NUVO_SYM(povaHistoryAdd) NUVO_SYM(povaHistoryAddFromResponse) NUVO_SYM(povaHistoryAddText)
    NUVO_SYM(povaHistoryAddToolResult) NUVO_SYM(povaHistoryAppendInto) NUVO_SYM(povaHistoryAt)
    NUVO_SYM(povaHistoryCount) NUVO_SYM(povaHistoryCreate) NUVO_SYM(povaHistoryDestroy) NUVO_SYM(povaHistoryRemove)
    NUVO_SYM(povaMessageAddPart) NUVO_SYM(povaMessageAddToolCall) NUVO_SYM(povaMessageFromResponse)
    NUVO_SYM(povaMessageInit) NUVO_SYM(povaMessageSetContent) NUVO_SYM(povaMessageSetNative)
    NUVO_SYM(povaMessageSetReasoning) NUVO_SYM(povaMessageSetToolCallId) NUVO_SYM(povaMessageUnit)
    NUVO_SYM(povaModelProfileBuiltin) NUVO_SYM(povaModelProfileInit) NUVO_SYM(povaModelProfileSupports)
    NUVO_SYM(povaModelProfileValidate) NUVO_SYM(povaModelProfileValidateRequest) NUVO_SYM(povaPartInit)
    NUVO_SYM(povaPartSetAudioData) NUVO_SYM(povaPartSetFileData) NUVO_SYM(povaPartSetImageData)
    NUVO_SYM(povaPartSetImageUrl) NUVO_SYM(povaPartSetNative) NUVO_SYM(povaPartSetText) NUVO_SYM(povaPartUnit)
    NUVO_SYM(povaProxyBypassMatch)
    NUVO_SYM(povaRequestAddMessage) NUVO_SYM(povaRequestAddMessageView) NUVO_SYM(povaRequestAddTextMessage)
    NUVO_SYM(povaRequestAddTool) NUVO_SYM(povaRequestAddToolResult) NUVO_SYM(povaRequestInit)
    NUVO_SYM(povaRequestSetCancel) NUVO_SYM(povaRequestSetDeadline) NUVO_SYM(povaRequestSetExtraBody)
    NUVO_SYM(povaRequestSetModel) NUVO_SYM(povaRequestSetReasoningEffort) NUVO_SYM(povaRequestSetStop)
    NUVO_SYM(povaRequestSetTimeout) NUVO_SYM(povaRequestSetToolChoice) NUVO_SYM(povaRequestSetToolsView)
    NUVO_SYM(povaRequestUnit) NUVO_SYM(povaResponseDestroy) NUVO_SYM(povaResponseFinalize) NUVO_SYM(povaRunPolicyInit)
    NUVO_SYM(povaRunSummaryUnit) NUVO_SYM(povaSerializeRequest) NUVO_SYM(povaSessionAbortModelCall)
    NUVO_SYM(povaSessionAddAssistantResponse) NUVO_SYM(povaSessionAddMessage) NUVO_SYM(povaSessionAddReference)
    NUVO_SYM(povaSessionAddText) NUVO_SYM(povaSessionAddToolResult) NUVO_SYM(povaSessionAddToolResultWithImage)
    NUVO_SYM(povaSessionApplyProfile) NUVO_SYM(povaSessionAttachJournal) NUVO_SYM(povaSessionBeginModelCall)
    NUVO_SYM(povaSessionBeginTurn) NUVO_SYM(povaSessionBindClient) NUVO_SYM(povaSessionBudgetInit)
    NUVO_SYM(povaSessionBuildRequest) NUVO_SYM(povaSessionBuildRequestView) NUVO_SYM(povaSessionCheckpoint)
    NUVO_SYM(povaSessionClear) NUVO_SYM(povaSessionCommitCompaction) NUVO_SYM(povaSessionComplete)
    NUVO_SYM(povaSessionComputeOutputReserve) NUVO_SYM(povaSessionComputeSafetyReserve) NUVO_SYM(povaSessionConfigInit)
    NUVO_SYM(povaSessionConfigInitFromProfile) NUVO_SYM(povaSessionCreate) NUVO_SYM(povaSessionCreateBound)
    NUVO_SYM(povaSessionCreateForProfile) NUVO_SYM(povaSessionCreateForTest) NUVO_SYM(povaSessionCurrentTurn)
    NUVO_SYM(povaSessionDefaultCompactionOps) NUVO_SYM(povaSessionDestroy) NUVO_SYM(povaSessionDisableJournal)
    NUVO_SYM(povaSessionDispatchRequest) NUVO_SYM(povaSessionEmitEvent) NUVO_SYM(povaSessionEnableJournal)
    NUVO_SYM(povaSessionEnterHook) NUVO_SYM(povaSessionEntryAt) NUVO_SYM(povaSessionEntryCount)
    NUVO_SYM(povaSessionFlushJournal) NUVO_SYM(povaSessionFork) NUVO_SYM(povaSessionForkAt)
    NUVO_SYM(povaSessionForwardDriver) NUVO_SYM(povaSessionGetBudget) NUVO_SYM(povaSessionGetConfig)
    NUVO_SYM(povaSessionGetFileLedger) NUVO_SYM(povaSessionGetLastPersistenceError) NUVO_SYM(povaSessionGetState)
    NUVO_SYM(povaSessionGetStats) NUVO_SYM(povaSessionGetSummary) NUVO_SYM(povaSessionGetSystemPrompt)
    NUVO_SYM(povaSessionGetTail) NUVO_SYM(povaSessionHasDriver) NUVO_SYM(povaSessionIncrementSinceUsage)
    NUVO_SYM(povaSessionInputBudget) NUVO_SYM(povaSessionInvalidateUsage) NUVO_SYM(povaSessionIsStable)
    NUVO_SYM(povaSessionJournalAppend) NUVO_SYM(povaSessionJournalPath) NUVO_SYM(povaSessionLastSequence)
    NUVO_SYM(povaSessionLeaveHook) NUVO_SYM(povaSessionLoad) NUVO_SYM(povaSessionMaybeCompact)
    NUVO_SYM(povaSessionNormalizeConfig) NUVO_SYM(povaSessionNoteFileModified) NUVO_SYM(povaSessionNoteFileRead)
    NUVO_SYM(povaSessionNotePressure) NUVO_SYM(povaSessionOverflowLadder) NUVO_SYM(povaSessionPendingToolCallAt)
    NUVO_SYM(povaSessionPendingToolCallCount) NUVO_SYM(povaSessionPrepareCompaction)
    NUVO_SYM(povaSessionPrepareCompactionWithBudget) NUVO_SYM(povaSessionProfileFingerprint)
    NUVO_SYM(povaSessionPruneText) NUVO_SYM(povaSessionRecordUsage) NUVO_SYM(povaSessionRecover)
    NUVO_SYM(povaSessionRequireState) NUVO_SYM(povaSessionRestore) NUVO_SYM(povaSessionRestoreOptionsInit)
    NUVO_SYM(povaSessionRunWithTools) NUVO_SYM(povaSessionSave) NUVO_SYM(povaSessionSend)
    NUVO_SYM(povaSessionSetCompactionOps) NUVO_SYM(povaSessionSetError) NUVO_SYM(povaSessionSetHooks)
    NUVO_SYM(povaSessionSetStorageError) NUVO_SYM(povaSessionSetSystemPrompt) NUVO_SYM(povaSessionSetTestCall)
    NUVO_SYM(povaSessionSnapshotBuildRequest) NUVO_SYM(povaSessionSnapshotCreate)
    NUVO_SYM(povaSessionSnapshotCurrentTurn) NUVO_SYM(povaSessionSnapshotGetBudget)
    NUVO_SYM(povaSessionSnapshotGetConfig) NUVO_SYM(povaSessionSnapshotGetFileLedger)
    NUVO_SYM(povaSessionSnapshotGetState) NUVO_SYM(povaSessionSnapshotGetStats) NUVO_SYM(povaSessionSnapshotGetSummary)
    NUVO_SYM(povaSessionSnapshotGetTail) NUVO_SYM(povaSessionSnapshotPendingToolCallAt)
    NUVO_SYM(povaSessionSnapshotPendingToolCallCount) NUVO_SYM(povaSessionSnapshotRelease)
    NUVO_SYM(povaSessionSnapshotRetain) NUVO_SYM(povaSessionStatPath) NUVO_SYM(povaSessionStateName)
    NUVO_SYM(povaSessionTruncateAfter)
    // Agent runtime
    NUVO_SYM(tarnAgentAdoptRuntimeToolCatalog) NUVO_SYM(tarnAgentAllowExternalPaths) NUVO_SYM(tarnAgentCancel)
    NUVO_SYM(tarnAgentCompact) NUVO_SYM(tarnAgentConfigInit) NUVO_SYM(tarnAgentConfigureToolConcurrency)
    NUVO_SYM(tarnAgentCreate) NUVO_SYM(tarnAgentCreateWithRuntime) NUVO_SYM(tarnAgentDefinitionConfigInit)
    NUVO_SYM(tarnAgentDefinitionCreate) NUVO_SYM(tarnAgentDefinitionRef) NUVO_SYM(tarnAgentDefinitionRelease)
    NUVO_SYM(tarnAgentDestroy) NUVO_SYM(tarnAgentDisplayPath) NUVO_SYM(tarnAgentLoadMcpTool) NUVO_SYM(tarnAgentLoopRun)
    NUVO_SYM(tarnAgentModelCall) NUVO_SYM(tarnAgentMountDirectory) NUVO_SYM(tarnAgentOptionsInit)
    NUVO_SYM(tarnAgentPlanToolBatch) NUVO_SYM(tarnAgentRecoverySnapshot) NUVO_SYM(tarnAgentRegisterBuiltinReadOnlyTools)
    NUVO_SYM(tarnAgentRegisterBuiltinTools) NUVO_SYM(tarnAgentRegisterMcpDiscoveryTools)
    NUVO_SYM(tarnAgentRegisterPythonTool) NUVO_SYM(tarnAgentRegisterSubagentType) NUVO_SYM(tarnAgentRegisterTool)
    NUVO_SYM(tarnAgentReplaceSubagentDefinitions) NUVO_SYM(tarnAgentReplaceToolsBySource) NUVO_SYM(tarnAgentResolvePath)
    NUVO_SYM(tarnAgentResume) NUVO_SYM(tarnAgentResumeWithOptions) NUVO_SYM(tarnAgentRun) NUVO_SYM(tarnAgentRunBegin)
    NUVO_SYM(tarnAgentRunEnd) NUVO_SYM(tarnAgentRunReadOnlySubagent) NUVO_SYM(tarnAgentSetFileScope) NUVO_SYM(tarnAgentSetMcpServers)
    NUVO_SYM(tarnAgentSetProcessOwner) NUVO_SYM(tarnAgentSubagentCatalogSnapshot) NUVO_SYM(tarnAgentSubagentTypeCount)
    NUVO_SYM(tarnAgentTakeTaskNotices) NUVO_SYM(tarnAgentToolAt) NUVO_SYM(tarnAgentToolCatalogSnapshot)
    NUVO_SYM(tarnAgentToolCount) NUVO_SYM(tarnAgentToolRegistryGeneration) NUVO_SYM(tarnAgentUnregisterSubagentType)
    NUVO_SYM(tarnAgentUnregisterTool) NUVO_SYM(tarnAgentUnregisterToolsBySource) NUVO_SYM(tarnAgentWaitRecovery)
    NUVO_SYM(tarnAgentWorkspaceRoot) NUVO_SYM(tarnArtifactChunkInit) NUVO_SYM(tarnArtifactChunkUnit)
    NUVO_SYM(tarnArtifactInfoInit) NUVO_SYM(tarnArtifactStoreCreate) NUVO_SYM(tarnArtifactStoreRef)
    NUVO_SYM(tarnArtifactStoreRelease) NUVO_SYM(tarnBuiltinDescribePermissions) NUVO_SYM(tarnErrorCodeName)
    NUVO_SYM(tarnErrorInit) NUVO_SYM(tarnEventSnapshotAt) NUVO_SYM(tarnEventSnapshotCount)
    NUVO_SYM(tarnEventSnapshotDroppedCount) NUVO_SYM(tarnEventSnapshotHistoryLost) NUVO_SYM(tarnEventSnapshotLatestId)
    NUVO_SYM(tarnEventSnapshotNextCursor) NUVO_SYM(tarnEventSnapshotRef) NUVO_SYM(tarnEventSnapshotRelease)
    NUVO_SYM(tarnExecutorBatchResultsUnit) NUVO_SYM(tarnExecutorBind) NUVO_SYM(tarnExecutorExecute)
    NUVO_SYM(tarnExecutorExecuteBatch) NUVO_SYM(tarnExecutorListTools) NUVO_SYM(tarnExecutorUnbind)
    NUVO_SYM(tarnExploreDisplayPath) NUVO_SYM(tarnExploreResolveRoot) NUVO_SYM(tarnFileScopeCreate)
    NUVO_SYM(tarnFileScopeExternal) NUVO_SYM(tarnFileScopeRef) NUVO_SYM(tarnFileScopeRelease)
    NUVO_SYM(tarnFileScopeSetExternal) NUVO_SYM(tarnGlobMatch) NUVO_SYM(tarnMcpCallTool) NUVO_SYM(tarnMcpClientCallTool)
    NUVO_SYM(tarnMcpClientConnect) NUVO_SYM(tarnMcpClientCreate) NUVO_SYM(tarnMcpClientDestroy)
    NUVO_SYM(tarnMcpClientGetInfo) NUVO_SYM(tarnMcpClientRefreshTools) NUVO_SYM(tarnMcpServerConfigInit)
    NUVO_SYM(tarnMcpServerInfoInit) NUVO_SYM(tarnMcpStdioConfigInit) NUVO_SYM(tarnPathIsProtected)
    NUVO_SYM(tarnPermissionResourceWriterAdd) NUVO_SYM(tarnProcessOutputCollect) NUVO_SYM(tarnProcessOutputCreate)
    NUVO_SYM(tarnProcessOutputDestroy) NUVO_SYM(tarnProcessOutputFinish) NUVO_SYM(tarnProcessOutputOpenStream)
    NUVO_SYM(tarnProcessOutputOptionsInit) NUVO_SYM(tarnProcessOutputRead) NUVO_SYM(tarnProcessOutputSnapshot)
    NUVO_SYM(tarnProcessOutputWrite) NUVO_SYM(tarnProcessPump) NUVO_SYM(tarnReadOnlySubagentConfigInit) NUVO_SYM(tarnReadPathCandidateExists)
    NUVO_SYM(tarnReadPathRepair) NUVO_SYM(tarnReadPathValidate) NUVO_SYM(tarnRecoveryCallInfoInit)
    NUVO_SYM(tarnRecoveryDecisionInit) NUVO_SYM(tarnRecoverySnapshotAt) NUVO_SYM(tarnRecoverySnapshotCount)
    NUVO_SYM(tarnRecoverySnapshotRef) NUVO_SYM(tarnRecoverySnapshotRelease) NUVO_SYM(tarnResumeOptionsInit)
    NUVO_SYM(tarnRunCancel) NUVO_SYM(tarnRunConfigInit) NUVO_SYM(tarnRunCreate) NUVO_SYM(tarnRunCreateWithUserMessage)
    NUVO_SYM(tarnRunDestroy) NUVO_SYM(tarnRunGetInfo) NUVO_SYM(tarnRunInfoInit) NUVO_SYM(tarnRunResultUnit)
    NUVO_SYM(tarnRunStart) NUVO_SYM(tarnRunWait) NUVO_SYM(tarnRuntimeArtifactAt) NUVO_SYM(tarnRuntimeArtifactCount)
    NUVO_SYM(tarnRuntimeArtifactGetInfo) NUVO_SYM(tarnRuntimeCancelTask) NUVO_SYM(tarnRuntimeClaimDueSchedule)
    NUVO_SYM(tarnRuntimeConfigInit) NUVO_SYM(tarnRuntimeConfigureToolConcurrency)
    NUVO_SYM(tarnRuntimeConfigureToolRecovery) NUVO_SYM(tarnRuntimeCreate) NUVO_SYM(tarnRuntimeCreateScheduledTask)
    NUVO_SYM(tarnRuntimeDisconnectMcpServer) NUVO_SYM(tarnRuntimeEventSnapshot) NUVO_SYM(tarnRuntimeFinishScheduledTask)
    NUVO_SYM(tarnRuntimeMcpDescribe) NUVO_SYM(tarnRuntimeMcpRead) NUVO_SYM(tarnRuntimeMcpServerCount)
    NUVO_SYM(tarnRuntimeMcpServerGetInfo) NUVO_SYM(tarnRuntimeReadArtifact) NUVO_SYM(tarnRuntimeReadTaskEvents)
    NUVO_SYM(tarnRuntimeReadTaskOutput) NUVO_SYM(tarnRuntimeRef) NUVO_SYM(tarnRuntimeRefreshMcpServer)
    NUVO_SYM(tarnRuntimeRegisterMcpServer) NUVO_SYM(tarnRuntimeRegisterSchedule) NUVO_SYM(tarnRuntimeRegisterTool)
    NUVO_SYM(tarnRuntimeRelease) NUVO_SYM(tarnRuntimeReleaseTask) NUVO_SYM(tarnRuntimeReplaceMcpServersBySource)
    NUVO_SYM(tarnRuntimeReplaceSchedule) NUVO_SYM(tarnRuntimeReplaceToolsBySource) NUVO_SYM(tarnRuntimeRestoreSchedule)
    NUVO_SYM(tarnRuntimeRestoreTask) NUVO_SYM(tarnRuntimeRevertScheduleReplacement) NUVO_SYM(tarnRuntimeScheduleAt)
    NUVO_SYM(tarnRuntimeScheduleCount) NUVO_SYM(tarnRuntimeScheduleGetInfo)
    NUVO_SYM(tarnRuntimeSetMcpAuthorizationProvider) NUVO_SYM(tarnRuntimeSetMcpServerEnabled)
    NUVO_SYM(tarnRuntimeSetScheduleEnabled) NUVO_SYM(tarnRuntimeStartScheduledTask) NUVO_SYM(tarnRuntimeTaskCount)
    NUVO_SYM(tarnRuntimeTaskSnapshot) NUVO_SYM(tarnRuntimeToolCatalogSnapshot) NUVO_SYM(tarnRuntimeTriggerSchedule)
    NUVO_SYM(tarnRuntimeUnregisterMcpServer) NUVO_SYM(tarnRuntimeUnregisterSchedule) NUVO_SYM(tarnRuntimeUnregisterTool)
    NUVO_SYM(tarnRuntimeWaitTasks) NUVO_SYM(tarnScheduleClaimInit) NUVO_SYM(tarnScheduleConfigInit)
    NUVO_SYM(tarnScheduleInfoInit) NUVO_SYM(tarnScheduleNextOccurrence) NUVO_SYM(tarnScheduledTaskConfigInit)
    NUVO_SYM(tarnSubagentCatalogCount) NUVO_SYM(tarnSubagentCatalogDefinitionAt) NUVO_SYM(tarnSubagentCatalogGeneration)
    NUVO_SYM(tarnSubagentCatalogRef) NUVO_SYM(tarnSubagentCatalogRelease) NUVO_SYM(tarnSubagentDefinitionConfigInit)
    NUVO_SYM(tarnSubagentDefinitionInfoInit) NUVO_SYM(tarnTaskInfoInit) NUVO_SYM(tarnTaskOutputInit)
    NUVO_SYM(tarnTaskOutputUnit) NUVO_SYM(tarnTaskSnapshotCount) NUVO_SYM(tarnTaskSnapshotFind)
    NUVO_SYM(tarnTaskSnapshotRef) NUVO_SYM(tarnTaskSnapshotRelease) NUVO_SYM(tarnTaskSnapshotStopRequested)
    NUVO_SYM(tarnTaskSnapshotTaskAt) NUVO_SYM(tarnTaskWatchdog) NUVO_SYM(tarnToolAgent) NUVO_SYM(tarnToolBatchItemInfoInit)
    NUVO_SYM(tarnToolBatchPlanCount) NUVO_SYM(tarnToolBatchPlanItemAt) NUVO_SYM(tarnToolBatchPlanRef)
    NUVO_SYM(tarnToolBatchPlanRelease) NUVO_SYM(tarnToolBatchPlanWaveCount) NUVO_SYM(tarnToolBatchRun)
    NUVO_SYM(tarnToolCatalogCount) NUVO_SYM(tarnToolCatalogGeneration) NUVO_SYM(tarnToolCatalogRef)
    NUVO_SYM(tarnToolCatalogRelease) NUVO_SYM(tarnToolCatalogToolAt) NUVO_SYM(tarnToolConcurrencyConfigInit)
    NUVO_SYM(tarnToolEdit) NUVO_SYM(tarnToolExec) NUVO_SYM(tarnToolExecute) NUVO_SYM(tarnToolGlob)
    NUVO_SYM(tarnToolGrep) NUVO_SYM(tarnToolLs) NUVO_SYM(tarnToolOutputFail) NUVO_SYM(tarnToolOutputInit)
    NUVO_SYM(tarnToolOutputSet) NUVO_SYM(tarnToolOutputSetImage) NUVO_SYM(tarnToolOutputUnit) NUVO_SYM(tarnToolPython) NUVO_SYM(tarnToolRead)
    NUVO_SYM(tarnToolRequestTokenInit) NUVO_SYM(tarnToolResultWriterPrepareRequest)
    NUVO_SYM(tarnToolResultWriterSaveArtifact) NUVO_SYM(tarnToolResultWriterSetImage)
    NUVO_SYM(tarnToolResultWriterSetSuccess) NUVO_SYM(tarnToolResultWriterWrite) NUVO_SYM(tarnToolResultWriterWriteText)
    NUVO_SYM(tarnToolSpawn) NUVO_SYM(tarnToolStatus) NUVO_SYM(tarnToolStdin) NUVO_SYM(tarnToolStop)
    NUVO_SYM(tarnToolWait) NUVO_SYM(tarnToolWrite)
    // Markdown
    NUVO_SYM_AS("md_html", nuvo::markdown::html) NUVO_SYM_AS("md_parse", nuvo::markdown::parse)
    // OAuth2
    NUVO_SYM(plovBeginLogin) NUVO_SYM(plovClientUnit) NUVO_SYM(plovCompleteLogin) NUVO_SYM(plovConfigInit)
    NUVO_SYM(plovGetUserInfo) NUVO_SYM(plovGetWechatUserInfo) NUVO_SYM(plovHttpGet) NUVO_SYM(plovHttpTuz)
    NUVO_SYM(plovHttpTuzCleanup) NUVO_SYM(plovHttpTuzCleanupPending) NUVO_SYM(plovHttpTuzCreate)
    NUVO_SYM(plovHttpTuzDestroy) NUVO_SYM(plovHttpTuzInit) NUVO_SYM(plovHttpTuzUnit) NUVO_SYM(plovLastError)
    NUVO_SYM(plovNonceConsume) NUVO_SYM(plovPkceGenerate) NUVO_SYM(plovRefresh) NUVO_SYM(plovStateGenerate)
    NUVO_SYM(plovTokenExpiring) NUVO_SYM(plovTokenFree) NUVO_SYM(plovUrlEncode) NUVO_SYM(plovUseCustom)
    NUVO_SYM(plovUseGithub) NUVO_SYM(plovUseGoogle) NUVO_SYM(plovUseMicrosoft) NUVO_SYM(plovUseWechat)
    // Window
    NUVO_SYM(nuvoWebviewAvailable) NUVO_SYM(nuvoWebviewVersion)
    // Image validation
    NUVO_SYM(nuvoImageLimitsInit) NUVO_SYM(nuvoImageStatusName) NUVO_SYM(nuvoImageValidate)
    // Reliable UDP
    NUVO_SYM(tuzRudpAckDecode) NUVO_SYM(tuzRudpAckSetContains) NUVO_SYM(tuzRudpAckSetEncode) NUVO_SYM(tuzRudpAckSetInit)
    NUVO_SYM(tuzRudpAckSetRecord) NUVO_SYM(tuzRudpCipherAllocationSize) NUVO_SYM(tuzRudpCipherCreate)
    NUVO_SYM(tuzRudpCipherDestroy) NUVO_SYM(tuzRudpCipherInspect) NUVO_SYM(tuzRudpCipherOpen)
    NUVO_SYM(tuzRudpCipherRetirePrevious) NUVO_SYM(tuzRudpCipherSeal) NUVO_SYM(tuzRudpCipherState)
    NUVO_SYM(tuzRudpCipherUpdateKey) NUVO_SYM(tuzRudpCongestionApply) NUVO_SYM(tuzRudpCongestionCanSend)
    NUVO_SYM(tuzRudpCongestionCollapse) NUVO_SYM(tuzRudpCongestionInit) NUVO_SYM(tuzRudpCongestionOnSent)
    NUVO_SYM(tuzRudpCookieCreate) NUVO_SYM(tuzRudpCookieVerify) NUVO_SYM(tuzRudpDatagramAbort)
    NUVO_SYM(tuzRudpDatagramAllocationSize) NUVO_SYM(tuzRudpDatagramChannelInit) NUVO_SYM(tuzRudpDatagramChannelState)
    NUVO_SYM(tuzRudpDatagramConfigInit) NUVO_SYM(tuzRudpDatagramConfigure) NUVO_SYM(tuzRudpDatagramCreate)
    NUVO_SYM(tuzRudpDatagramDestroy) NUVO_SYM(tuzRudpDatagramInput) NUVO_SYM(tuzRudpDatagramMaintain)
    NUVO_SYM(tuzRudpDatagramPeek) NUVO_SYM(tuzRudpDatagramPeekSend) NUVO_SYM(tuzRudpDatagramRead)
    NUVO_SYM(tuzRudpDatagramSent) NUVO_SYM(tuzRudpDatagramState) NUVO_SYM(tuzRudpDatagramTrimSend)
    NUVO_SYM(tuzRudpDatagramWrite) NUVO_SYM(tuzRudpDiscoveryCancel) NUVO_SYM(tuzRudpDiscoveryInit)
    NUVO_SYM(tuzRudpDiscoveryInput) NUVO_SYM(tuzRudpDiscoveryNext) NUVO_SYM(tuzRudpDiscoverySent)
    NUVO_SYM(tuzRudpDiscoveryState) NUVO_SYM(tuzRudpEndpointAsyncState) NUVO_SYM(tuzRudpEndpointBind)
    NUVO_SYM(tuzRudpEndpointCheck) NUVO_SYM(tuzRudpEndpointCheckCancel) NUVO_SYM(tuzRudpEndpointCheckInfo)
    NUVO_SYM(tuzRudpEndpointClose) NUVO_SYM(tuzRudpEndpointConfigInit) NUVO_SYM(tuzRudpEndpointConnect)
    NUVO_SYM(tuzRudpEndpointDestroy) NUVO_SYM(tuzRudpEndpointDiscover) NUVO_SYM(tuzRudpEndpointDiscoveryCancel)
    NUVO_SYM(tuzRudpEndpointInfo) NUVO_SYM(tuzRudpEndpointPunch) NUVO_SYM(tuzRudpEndpointPunchCancel)
    NUVO_SYM(tuzRudpEndpointRef) NUVO_SYM(tuzRudpEndpointState) NUVO_SYM(tuzRudpFrameAppend) NUVO_SYM(tuzRudpFrameNext)
    NUVO_SYM(tuzRudpFramesValidate) NUVO_SYM(tuzRudpHandshakeAccept) NUVO_SYM(tuzRudpHandshakeAllocationSize)
    NUVO_SYM(tuzRudpHandshakeCreate) NUVO_SYM(tuzRudpHandshakeDestroy) NUVO_SYM(tuzRudpHandshakeInfo)
    NUVO_SYM(tuzRudpHandshakeInput) NUVO_SYM(tuzRudpHandshakeNext) NUVO_SYM(tuzRudpHandshakeRetry)
    NUVO_SYM(tuzRudpHandshakeTakeCipher) NUVO_SYM(tuzRudpMessageAllocationSize) NUVO_SYM(tuzRudpMessageCreate)
    NUVO_SYM(tuzRudpMessageDestroy) NUVO_SYM(tuzRudpMessageFinish) NUVO_SYM(tuzRudpMessagePeek)
    NUVO_SYM(tuzRudpMessagePush) NUVO_SYM(tuzRudpMessageRead) NUVO_SYM(tuzRudpMessageReset)
    NUVO_SYM(tuzRudpMessageRestart) NUVO_SYM(tuzRudpMessageState) NUVO_SYM(tuzRudpNoiseAllocationSize)
    NUVO_SYM(tuzRudpNoiseCreate) NUVO_SYM(tuzRudpNoiseCreateCipher) NUVO_SYM(tuzRudpNoiseDestroy)
    NUVO_SYM(tuzRudpNoiseInfo) NUVO_SYM(tuzRudpNoisePeerParameters) NUVO_SYM(tuzRudpNoiseRead)
    NUVO_SYM(tuzRudpNoiseWrite) NUVO_SYM(tuzRudpOperationInit) NUVO_SYM(tuzRudpPacketDecode)
    NUVO_SYM(tuzRudpPacketEncode) NUVO_SYM(tuzRudpParametersDecode) NUVO_SYM(tuzRudpParametersDefault)
    NUVO_SYM(tuzRudpParametersEncode) NUVO_SYM(tuzRudpPeerAbort) NUVO_SYM(tuzRudpPeerDatagramChannelState)
    NUVO_SYM(tuzRudpPeerDatagramConfigure) NUVO_SYM(tuzRudpPeerDatagramPeek) NUVO_SYM(tuzRudpPeerDatagramRead)
    NUVO_SYM(tuzRudpPeerDatagramWrite) NUVO_SYM(tuzRudpPeerDestroy) NUVO_SYM(tuzRudpPeerFinish)
    NUVO_SYM(tuzRudpPeerInfo) NUVO_SYM(tuzRudpPeerMessagePeek) NUVO_SYM(tuzRudpPeerMessageRead)
    NUVO_SYM(tuzRudpPeerMessageWrite) NUVO_SYM(tuzRudpPeerProbePath) NUVO_SYM(tuzRudpPeerRead) NUVO_SYM(tuzRudpPeerRef)
    NUVO_SYM(tuzRudpPeerSessionState) NUVO_SYM(tuzRudpPeerShutdown) NUVO_SYM(tuzRudpPeerState) NUVO_SYM(tuzRudpPeerStop)
    NUVO_SYM(tuzRudpPeerStreamFinish) NUVO_SYM(tuzRudpPeerStreamOpen) NUVO_SYM(tuzRudpPeerStreamRead)
    NUVO_SYM(tuzRudpPeerStreamReset) NUVO_SYM(tuzRudpPeerStreamRetire) NUVO_SYM(tuzRudpPeerStreamState)
    NUVO_SYM(tuzRudpPeerStreamStop) NUVO_SYM(tuzRudpPeerStreamWrite) NUVO_SYM(tuzRudpPeerSubmitAsync)
    NUVO_SYM(tuzRudpPeerWrite) NUVO_SYM(tuzRudpPunchCancel) NUVO_SYM(tuzRudpPunchInit) NUVO_SYM(tuzRudpPunchNext)
    NUVO_SYM(tuzRudpPunchReject) NUVO_SYM(tuzRudpPunchSent) NUVO_SYM(tuzRudpPunchState)
    NUVO_SYM(tuzRudpReceiveAllocationSize) NUVO_SYM(tuzRudpReceiveCheck) NUVO_SYM(tuzRudpReceiveCheckBatch)
    NUVO_SYM(tuzRudpReceiveCreate) NUVO_SYM(tuzRudpReceiveDestroy) NUVO_SYM(tuzRudpReceiveExtend)
    NUVO_SYM(tuzRudpReceivePeek) NUVO_SYM(tuzRudpReceivePush) NUVO_SYM(tuzRudpReceivePushBatch)
    NUVO_SYM(tuzRudpReceiveRead) NUVO_SYM(tuzRudpReceiveReady) NUVO_SYM(tuzRudpReceiveReset)
    NUVO_SYM(tuzRudpReceiveRestart) NUVO_SYM(tuzRudpReceiveState) NUVO_SYM(tuzRudpReceiveStop)
    NUVO_SYM(tuzRudpReplayAccept) NUVO_SYM(tuzRudpReplayCheck) NUVO_SYM(tuzRudpReplayInit) NUVO_SYM(tuzRudpRttInit)
    NUVO_SYM(tuzRudpRttLossDelay) NUVO_SYM(tuzRudpRttPto) NUVO_SYM(tuzRudpRttSample) NUVO_SYM(tuzRudpSentAbort)
    NUVO_SYM(tuzRudpSentAcknowledge) NUVO_SYM(tuzRudpSentAllocationSize) NUVO_SYM(tuzRudpSentCanRecord)
    NUVO_SYM(tuzRudpSentCanRecordAck) NUVO_SYM(tuzRudpSentCheckAcknowledge) NUVO_SYM(tuzRudpSentCreate)
    NUVO_SYM(tuzRudpSentCreateAfter) NUVO_SYM(tuzRudpSentDestroy) NUVO_SYM(tuzRudpSentDetectLoss)
    NUVO_SYM(tuzRudpSentDiscardPacket) NUVO_SYM(tuzRudpSentDiscardPath) NUVO_SYM(tuzRudpSentRecord)
    NUVO_SYM(tuzRudpSentState) NUVO_SYM(tuzRudpSessionAbort) NUVO_SYM(tuzRudpSessionAllocationSize)
    NUVO_SYM(tuzRudpSessionConfigInit) NUVO_SYM(tuzRudpSessionCreate) NUVO_SYM(tuzRudpSessionDatagramChannelState)
    NUVO_SYM(tuzRudpSessionDatagramConfigure) NUVO_SYM(tuzRudpSessionDatagramPeek) NUVO_SYM(tuzRudpSessionDatagramRead)
    NUVO_SYM(tuzRudpSessionDatagramWrite) NUVO_SYM(tuzRudpSessionDestroy) NUVO_SYM(tuzRudpSessionEnablePaths)
    NUVO_SYM(tuzRudpSessionFinish) NUVO_SYM(tuzRudpSessionInput) NUVO_SYM(tuzRudpSessionMessagePeek)
    NUVO_SYM(tuzRudpSessionMessageRead) NUVO_SYM(tuzRudpSessionMessageWrite) NUVO_SYM(tuzRudpSessionPathInput)
    NUVO_SYM(tuzRudpSessionPoll) NUVO_SYM(tuzRudpSessionProbePath) NUVO_SYM(tuzRudpSessionRead)
    NUVO_SYM(tuzRudpSessionShutdown) NUVO_SYM(tuzRudpSessionState) NUVO_SYM(tuzRudpSessionStop)
    NUVO_SYM(tuzRudpSessionStreamFinish) NUVO_SYM(tuzRudpSessionStreamNextEvent) NUVO_SYM(tuzRudpSessionStreamOpen)
    NUVO_SYM(tuzRudpSessionStreamRead) NUVO_SYM(tuzRudpSessionStreamReset) NUVO_SYM(tuzRudpSessionStreamRetire)
    NUVO_SYM(tuzRudpSessionStreamState) NUVO_SYM(tuzRudpSessionStreamStop) NUVO_SYM(tuzRudpSessionStreamWrite)
    NUVO_SYM(tuzRudpSessionWrite) NUVO_SYM(tuzRudpStreamConfigInit) NUVO_SYM(tuzRudpStunDecode)
    NUVO_SYM(tuzRudpStunError) NUVO_SYM(tuzRudpStunIndication) NUVO_SYM(tuzRudpStunRequest)
    NUVO_SYM(tuzRudpStunResponse) NUVO_SYM(tuzRudpTransmitAllocationSize) NUVO_SYM(tuzRudpTransmitCancel)
    NUVO_SYM(tuzRudpTransmitCreate) NUVO_SYM(tuzRudpTransmitDestroy) NUVO_SYM(tuzRudpTransmitFinish)
    NUVO_SYM(tuzRudpTransmitMarkSent) NUVO_SYM(tuzRudpTransmitMessageWrite) NUVO_SYM(tuzRudpTransmitPeek)
    NUVO_SYM(tuzRudpTransmitResolve) NUVO_SYM(tuzRudpTransmitRestart) NUVO_SYM(tuzRudpTransmitSetLimit)
    NUVO_SYM(tuzRudpTransmitState) NUVO_SYM(tuzRudpTransmitWrite)};
#undef NUVO_SYM_AS

// The compiler, through the host's wrappers where it wraps.
const nuvotccsymbol kCompilerSymbols[] = {
    NUVO_SYM(tcc_new) NUVO_SYM(tcc_delete) NUVO_SYM(tcc_set_file_system) NUVO_SYM(tcc_set_lib_path)
    NUVO_SYM(tcc_set_error_func) NUVO_SYM(tcc_set_options) NUVO_SYM(tcc_add_include_path)
    NUVO_SYM(tcc_add_quote_include_path) NUVO_SYM(tcc_add_sysinclude_path) NUVO_SYM(tcc_define_symbol)
    NUVO_SYM(tcc_undefine_symbol) NUVO_SYM(tcc_add_library_path) NUVO_SYM(tcc_add_library)
    NUVO_SYM(tcc_add_file) NUVO_SYM(tcc_add_symbol) NUVO_SYM(tcc_set_output_type) NUVO_SYM(tcc_compile_string)
    NUVO_SYM(tcc_output_file) NUVO_SYM(tcc_relocate) NUVO_SYM(tcc_get_symbol)
    // The rest of what <libtcc.h> declares.
    NUVO_SYM(tcc_get_error_func) NUVO_SYM(tcc_get_error_opaque) NUVO_SYM(tcc_run) NUVO_SYM(tcc_list_symbols)};
#undef NUVO_SYM

// The SDK libraries' feature macros, in their entries' order.
constexpr const char *kLibraryMacros[] = {
#include "nuvo_feature_macros.inc"
};
// The built-in extensions' macros, one for each block registered: the model
// libraries' and the agent runtime's lead the list, the others follow the
// libraries' macros.
constexpr const char *kLeadingMacros[] = {"NUVO_USE_POVA", "NUVO_USE_POVA_SESSION", "NUVO_USE_TARN"};
constexpr const char *kExtensionMacros[] = {"NUVO_USE_MD4C", "NUVO_USE_PLOV", "NUVO_USE_WEBVIEW", "NUVO_USE_IMAGE",
                                            "NUVO_USE_DASKO"};
// Reliable UDP's own switches close the list: every module is linked, so
// each is on, the ones whose headers are still to come included.
constexpr const char *kTrailingMacros[] = {
    "DASKO_MODULE_ALL",
    "DASKO_FEATURE_RUDP_ACK",
    "DASKO_FEATURE_RUDP_CONGESTION",
    "DASKO_FEATURE_RUDP_COOKIE",
    "DASKO_FEATURE_RUDP_CRYPTO",
    "DASKO_FEATURE_RUDP_DATAGRAM",
    "DASKO_FEATURE_RUDP_DISCOVERY",
    "DASKO_FEATURE_RUDP_ENDPOINT",
    "DASKO_FEATURE_RUDP_ENDPOINT_FUTURE",
    "DASKO_FEATURE_RUDP_HANDSHAKE",
    "DASKO_FEATURE_RUDP_MESSAGE",
    "DASKO_FEATURE_RUDP_NOISE",
    "DASKO_FEATURE_RUDP_PUNCH",
    "DASKO_FEATURE_RUDP_RECEIVE",
    "DASKO_FEATURE_RUDP_SENT",
    "DASKO_FEATURE_RUDP_SESSION",
    "DASKO_FEATURE_RUDP_STUN",
    "DASKO_FEATURE_RUDP_TIMING",
    "DASKO_FEATURE_RUDP_TRANSMIT",
    "DASKO_FEATURE_RUDP_WIRE",
};
constexpr size_t kMacroCount = std::size(kLeadingMacros) + std::size(kLibraryMacros) + std::size(kExtensionMacros) +
                               std::size(kTrailingMacros);

// The order scripts see: the leading macros first, the other
// extensions' after the libraries' but before the runtime's own
// TUZ_MODULE_ALL and what follows it, reliable UDP's switches last.
consteval std::array<const char *, kMacroCount> featureMacros()
{
    std::array<const char *, kMacroCount> out{};
    size_t n = 0;
    bool placed = false;
    for (const char *name : kLeadingMacros)
        out[n++] = name;
    for (const char *name : kLibraryMacros) {
        if (!placed && std::string_view(name) == "TUZ_MODULE_ALL") {
            for (const char *e : kExtensionMacros)
                out[n++] = e;
            placed = true;
        }
        out[n++] = name;
    }
    for (size_t i = 0; !placed && i < std::size(kExtensionMacros); ++i)
        out[n++] = kExtensionMacros[i];
    for (const char *name : kTrailingMacros)
        out[n++] = name;
    return out;
}
constexpr std::array<const char *, kMacroCount> kFeatureMacros = featureMacros();

template <size_t N>
void addTable(TCCState *s, const nuvotccsymbol (&table)[N])
{
    nuvoTccAddSymbols(s, table, N);
}

// Every table by name, built on the first lookup: open addressing over the
// tables' joined order, so a miss costs a few probes and the index a few
// pages.
class SymbolIndex {
public:
    SymbolIndex()
    {
        constexpr nuvotcctable kOrder[kTables] = {NUVO_TCC_TABLE_C_LIBRARY, NUVO_TCC_TABLE_RUNTIME,
                                                  NUVO_TCC_TABLE_HOST, NUVO_TCC_TABLE_COMPILER,
                                                  NUVO_TCC_TABLE_EXTENSION};
        for (size_t t = 0; t < kTables; ++t)
            Tables[t] = nuvoTccSymbolTable(kOrder[t], &Counts[t]);
        uint32_t position = 0;
        for (size_t t = 0; t < kTables; ++t)
            for (size_t k = 0; k < Counts[t] && position < kMost; ++k)
                insert(Tables[t][k].Name, ++position);
    }

    const void *find(const char *name) const
    {
        for (uint32_t at = hash(name);; at = (at + 1) & (kSlots - 1)) {
            uint16_t slot = Slots[at];
            if (slot == 0)
                return nullptr;
            const nuvotccsymbol &entry = entryAt(slot);
            if (strcmp(entry.Name, name) == 0)
                return entry.Address;
        }
    }

private:
    static constexpr size_t kTables = 5;
    static constexpr uint32_t kSlots = 8192;
    // At most three quarters full, so every probe ends at an empty slot.
    static constexpr uint32_t kMost = kSlots / 4 * 3;
    static_assert(std::size(kRuntimeSymbols) + std::size(kHostSymbols) + std::size(kCompilerSymbols) +
                          std::size(kExtensionSymbols) + 256 <=
                      kMost,
                  "the symbol index needs more slots");

    const nuvotccsymbol *Tables[kTables] = {};
    size_t Counts[kTables] = {};
    uint16_t Slots[kSlots] = {};

    static uint32_t hash(const char *name)
    {
        uint32_t h = 2166136261u;
        for (; *name; ++name)
            h = (h ^ uint8_t(*name)) * 16777619u;
        return h & (kSlots - 1);
    }

    // The entry at a 1-based position of the joined order.
    const nuvotccsymbol &entryAt(uint32_t position) const
    {
        size_t t = 0;
        for (--position; position >= Counts[t]; ++t)
            position -= uint32_t(Counts[t]);
        return Tables[t][position];
    }

    // The first table holding a name wins, as it would registering them in order.
    void insert(const char *name, uint32_t position)
    {
        uint32_t at = hash(name);
        for (; Slots[at] != 0; at = (at + 1) & (kSlots - 1))
            if (strcmp(entryAt(Slots[at]).Name, name) == 0)
                return;
        Slots[at] = uint16_t(position);
    }
};

bool validConfig(const nuvo_tcc_config *c)
{
    return c->Version == NUVO_TCC_CONFIG_VERSION && c->Size >= 28 && c->Flags <= NUVO_TCC_CONFIG_FLAGS_V1 &&
           (!c->ApplicationRoot || (tuzPathIsAbs(c->ApplicationRoot) && c->ApplicationVfs));
}

}  // namespace

extern "C" {

void nuvoTccDiagnostic(void *context, const char *message)
{
    FILE *out = context ? static_cast<FILE *>(context) : stderr;
    fprintf(out, "[tcc] %s\n", message);
}

void nuvoTccAddSymbols(TCCState *state, const nuvotccsymbol *table, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        tcc_add_symbol(state, table[i].Name, table[i].Address);
}

size_t nuvoTccRuntimeSymbolCount(void) { return sizeof kRuntimeSymbols / sizeof *kRuntimeSymbols; }

const nuvotccsymbol *nuvoTccSymbolTable(nuvotcctable table, size_t *count)
{
    switch (table) {
    case NUVO_TCC_TABLE_RUNTIME: *count = std::size(kRuntimeSymbols); return kRuntimeSymbols;
    case NUVO_TCC_TABLE_HOST: *count = std::size(kHostSymbols); return kHostSymbols;
    case NUVO_TCC_TABLE_COMPILER: *count = std::size(kCompilerSymbols); return kCompilerSymbols;
    case NUVO_TCC_TABLE_EXTENSION: *count = std::size(kExtensionSymbols); return kExtensionSymbols;
    case NUVO_TCC_TABLE_C_LIBRARY: return nuvoTccCLibrary(count);
    }
    *count = 0;
    return nullptr;
}

const void *nuvoTccHostSymbol(const char *name)
{
    static const SymbolIndex index;
    return index.find(name);
}

const char *const *nuvoTccFeatureMacros(size_t *count)
{
    *count = kFeatureMacros.size();
    return kFeatureMacros.data();
}

void nuvoTccError(int32_t code, const char *operation, const char *message, int systemCode, xerror **out)
{
    xerror *cause = tuzTakeError();
    xerrordesc desc{};
    desc.Kind = cause ? tuzErrorKind(cause) : systemCode == ENOMEM ? XERR_MEMORY : XERR_STATE;
    desc.Code = code;
    desc.SystemCode = systemCode;
    desc.Domain = kDomain;
    desc.Operation = operation;
    desc.Message = message;
    desc.Cause = cause;
    xerror *error = tuzErrorBuild(&desc);
    if (cause)
        tuzErrorFree(cause);
    if (!error)
        error = tuzTakeError();
    if (out) {
        tuzClearError();
        *out = error;
    } else if (error) {
        tuzSetErrorTake(error);
    }
}

void nuvoTccConfigInit(nuvo_tcc_config *config)
{
    if (!config)
        return;
    memset(config, 0, sizeof *config);
    config->Size = sizeof *config;
    config->Version = NUVO_TCC_CONFIG_VERSION;
    config->ApplicationVfs = nuvoApplicationVfs();
    config->ApplicationRoot = nuvoApplicationRoot();
}

TCCState *nuvoTccCreate(const nuvo_tcc_config *config, const char *scriptPath, const uint8_t *source, size_t size,
                        xerror **error)
{
    tuzClearError();
    if (error)
        *error = nullptr;
    nuvo_tcc_config defaults;
    if (!config) {
        nuvoTccConfigInit(&defaults);
        config = &defaults;
    }
    if (!validConfig(config)) {
        nuvoTccError(NUVO_TCC_ERROR_CONFIG, "create", "invalid TCC configuration", EINVAL, error);
        return nullptr;
    }
    xvfs *sdk = nuvoSdkVfs();
    if (!sdk) {
        nuvoTccError(NUVO_TCC_ERROR_RUNTIME, "create", "TCC SDK VFS is not initialized", EINVAL, error);
        return nullptr;
    }
    TCCState *s = tcc_new();
    if (!s) {
        nuvoTccError(NUVO_TCC_ERROR_CREATE, "create", "libtcc state allocation failed", ENOMEM, error);
        return nullptr;
    }
    nuvotccfs *fs = nuvoTccFsCreate(config->ApplicationVfs, sdk, config->ApplicationRoot, scriptPath, source,
                                    scriptPath ? size : 0);
    if (!fs) {
        int code = errno;
        tcc_delete(s);
        nuvoTccError(NUVO_TCC_ERROR_FILESYSTEM, "bind-filesystem", "TCC filesystem binding failed", code, error);
        return nullptr;
    }
    TCCFileSystem table = *nuvoTccFsTable();
    table.Context = fs;
    if (tcc_set_file_system(s, &table) != 0) {
        int code = errno;
        nuvoTccFsRelease(fs);
        tcc_delete(s);
        nuvoTccError(NUVO_TCC_ERROR_FILESYSTEM, "bind-filesystem", "TCC filesystem binding failed", code, error);
        return nullptr;
    }
    nuvoTccFsRelease(fs);
    tcc_set_error_func(s, stderr, nuvoTccDiagnostic);
    const bool restricted = config->Flags & NUVO_TCC_RESTRICT_HOST_SYMBOLS;
    // Registering every table costs a script's compile more than a millisecond.
    const bool lazy = scriptPath && !restricted;
    // The compiler's own runtime step then adds "/lib/libtcc1.a" and the C
    // library, which the SDK's "/lib/libc.so" leaves to the host.
    if (lazy)
        tcc_set_lib_path(s, "/lib");
    // Before the output type: it would add the system's include paths.
    tcc_set_options(s, lazy ? "-nostdinc" : "-nostdlib -nostdinc");
    if (tcc_set_output_type(s, TCC_OUTPUT_MEMORY) < 0) {
        tcc_delete(s);
        nuvoTccError(NUVO_TCC_ERROR_CREATE, "set-output", "libtcc output initialization failed", EIO, error);
        return nullptr;
    }
    tcc_add_sysinclude_path(s, "/include");
    tcc_add_sysinclude_path(s, "/nuvo");
    tcc_add_library_path(s, "/lib");
    if (config->ApplicationRoot)
        tcc_add_quote_include_path(s, config->ApplicationRoot);
    if (!lazy)
        nuvoTccHookRuntimeLibrary(s);
    if (restricted)
        return s;
    for (const char *name : kFeatureMacros)
        tcc_define_symbol(s, name, "1");
    if (!lazy) {
        size_t count;
        const nuvotccsymbol *library = nuvoTccCLibrary(&count);
        nuvoTccAddSymbols(s, library, count);
        addTable(s, kRuntimeSymbols);
        addTable(s, kHostSymbols);
        addTable(s, kCompilerSymbols);
        addTable(s, kExtensionSymbols);
    }
    return s;
}

TCCState *nuvoCreateTCCEx(const nuvo_tcc_config *config, xerror **error)
{
    TCCState *s = nuvoTccCreate(config, nullptr, nullptr, 0, error);
    if (error)
        tuzClearError();
    return s;
}

TCCState *nuvoCreateTCC(void) { return nuvoCreateTCCEx(nullptr, nullptr); }

void nuvoDestroyTCC(TCCState *state)
{
    if (state)
        tcc_delete(state);
}

bool nuvoTccAddPathList(TCCState *state, const char *list, bool library)
{
    if (!state)
        return false;
    if (!list)
        return true;
    for (const char *p = list;;) {
        const char *end = strchr(p, ';');
        const char *stop = end ? end : p + strlen(p);
        while (p < stop && *p == ' ')
            ++p;
        while (stop > p && stop[-1] == ' ')
            --stop;
        size_t size = size_t(stop - p);
        if (size > kPathElementLimit)
            return false;
        if (size > 0) {
            char element[kPathElementLimit + 1];
            memcpy(element, p, size);
            element[size] = '\0';
            char *path = tuzPathIsAbs(element) ? tuzStrDup(element) : tuzPathJoin(nuvoAppDir(), element);
            int result = !path ? -1 : library ? tcc_add_library_path(state, path) : tcc_add_quote_include_path(state, path);
            tuzFree(path);
            if (result < 0)
                return false;
        }
        if (!end)
            return true;
        p = end + 1;
    }
}

}  // extern "C"
