/* The tool execution pipeline: one call from its TOOL_START to its
 * TOOL_DONE through read-only mode, permission and approval, hooks,
 * receipts, the tool itself, the result checks and the inline body, and the
 * batch run that plans a turn's calls and runs them wave by wave. Host
 * callbacks of one agent run under its callback lock; tools run with no
 * runtime lock held. */
#include "tarn_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>

#include <new>

namespace tarn {

namespace {

// Caps the items of one chunk in batchRun, whatever the policy asks for, and is also the maximum
// count of the semaphore that reports finished items.
constexpr size_t kMaxParallel = 64;
constexpr size_t kMaxDenialBytes = 1087;
constexpr const char *kPolicyDenied = "tool execution denied by approval policy";
constexpr const char *kNoReason = "permission descriptor failed without an error reason";
constexpr const char *kResourceExhausted =
    "tool_failure: resource_exhausted\nExecution may have applied effects. Inspect the existing receipt and target "
    "state before choosing another operation; do not blindly replay it.";
constexpr const char *kInvalidEncoding =
    "tool_failure: invalid_encoding\nThe tool returned invalid UTF-8 output. Its effects may have completed. "
    "Inspect existing state and configure UTF-8 output before retrying.";
constexpr const char *kResultLimit =
    "tool_failure: result_limit\nThe tool returned more data than its result limit. Its effects may have "
    "completed. Inspect existing state and request a smaller page or bounded output; do not blindly execute it "
    "again.";
constexpr const char *kToolFailure =
    "tool_failure: code=%u\n%s\nThe tool did not complete successfully. Inspect the reason and existing state "
    "before choosing a correction; do not blindly repeat a command that may have applied effects.";
constexpr const char *kTruncatedArtifact = "[tool output truncated in context: %zu bytes; full output saved as "
                                           "artifact %llu at %s]\nRead the file in pages with read(path, "
                                           "max_bytes=4096).\n";

// Clears the library error on invalid text, so the refusal does not leave a stale error behind for
// a later step.
bool textUtf8Valid(const char *text, size_t size)
{
    if (tuzUtf8Valid(xstrview{text, size}, nullptr))
        return true;
    tuzClearError();
    return false;
}

// The strongest effect decides: a tool that both writes the workspace and starts processes is
// high, not medium. Effects outside both lists, such as a plain read, are low.
tarn_risk_level riskOf(tarn_tool_effects e)
{
    if (e & (TARN_TOOL_EFFECT_PROCESS | TARN_TOOL_EFFECT_SECRETS | TARN_TOOL_EFFECT_SCHEDULE |
             TARN_TOOL_EFFECT_AGENT_DELEGATION))
        return TARN_RISK_HIGH;
    if (e & (TARN_TOOL_EFFECT_WORKSPACE_WRITE | TARN_TOOL_EFFECT_NETWORK | TARN_TOOL_EFFECT_EXTERNAL_SERVICE))
        return TARN_RISK_MEDIUM;
    return TARN_RISK_LOW;
}

/* How a step left the call. */
enum class Step { kNext, kBody, kEnd };

/* One call's frame; owns everything it allocated until handed out. */
struct Call {
    // tarnToolExecute fills the members up to error by position, so their order must match the
    // initialiser there. The rest keep the defaults given here.
    tarn_agent *agent;
    const pova_tool_call *call;
    uint64_t turn;
    xcancel *cancel;
    uint64_t deadline;
    // Resources already described by the batch plan. When null, permission describes them itself.
    const tarn_permission_resource_writer *planned;
    tarn_error *error;
    // The reference is held until the frame is destroyed, because entry was looked up in this
    // catalog and later steps keep reading it.
    CatalogGeneration *catalog = nullptr;
    const CatalogEntry *entry = nullptr;
    tarn_tool_context context{};
    const char *args = "{}";
    tarn_tool_output output{};
    bool effectApplied = false;
    char *artifactPath = nullptr;
    uint64_t artifactId = 0;
    bool fromReceipt = false;
    tarn_result result = TARN_RESULT_ERROR;

    // Runs on success and failure alike. A buffer handed to the caller must have its pointer
    // cleared here first, or it would be freed twice.
    ~Call()
    {
        tarnToolOutputUnit(&output);
        tuzFree(artifactPath);
        catalogRelease(catalog);
    }

    const char *callName() const { return call->sName ? call->sName : ""; }

    Step end(tarn_result r, tarn_error_code code, const char *message)
    {
        tarnErrorSet(error, code, message);
        result = r;
        return Step::kEnd;
    }

    // True on an agent-wide cancel, on this call's cancel token, or once the deadline has passed.
    // A deadline of 0 or POVA_DEADLINE_NEVER sets no limit.
    bool stopped() const
    {
        uint64_t now = povaClockUs();
        return agent->cancelRequested.load() != 0 || tuzCancelRequested(cancel) ||
               (deadline && deadline != POVA_DEADLINE_NEVER && now >= deadline);
    }

    /* Memory ran out or a lock failed: the recovery wait decides whether
     * the call ends or presents the exhaustion; the tool never runs again. */
    Step resourcePath()
    {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare tool result");
        // Each round waits, then tries to build the fixed exhaustion text. Success clears the
        // error and marks effects as applied, since the tool may have run before memory ran out.
        // The loop ends when that text exists or the wait refuses.
        for (uint32_t attempt = 1;; attempt++) {
            if (!agentRecoveryWait(agent, "tool_resource", attempt, error)) {
                result = TARN_RESULT_ERROR;
                return Step::kEnd;
            }
            tarnToolOutputUnit(&output);
            if (tarnToolOutputFail(&output, kResourceExhausted) == TARN_RESULT_OK) {
                tarnErrorInit(error);
                effectApplied = true;
                return Step::kBody;
            }
        }
    }

    /* Replaces the output with a presentable failure. */
    Step fail(const char *text, Step next = Step::kBody)
    {
        // The old output is released before text is copied, so text must not point into output;
        // check builds its combined message separately for that reason.
        tarnToolOutputUnit(&output);
        return tarnToolOutputFail(&output, text) == TARN_RESULT_OK ? next : resourcePath();
    }

    // Turns a refusal into a result the model can read, so the call continues to finish and is not
    // ended. A null reason or one without a code gives the plain policy message.
    Step deny(const tarn_error *reason)
    {
        if (!reason || !reason->eCode)
            return fail(kPolicyDenied);
        const char *prefix = reason->eCode == TARN_ERROR_INVALID_ARGUMENT ? "invalid tool arguments"
                             : reason->eCode == TARN_ERROR_POLICY         ? "tool execution denied by permission policy"
                                                                          : "tool permission preparation failed";
        char text[kMaxDenialBytes + 1];
        // snprintf returns the length it wanted, so 1200 means the text was cut at 1087 bytes.
        // That cut can split a character, and utf8CutBack moves it to a character boundary so the
        // text stays valid UTF-8.
        int n = snprintf(text, sizeof text, "%s: %s", prefix, reason->sMessage);
        if (n > 0 && static_cast<size_t>(n) >= sizeof text)
            text[utf8CutBack(text, kMaxDenialBytes, kMaxDenialBytes)] = '\0';
        return fail(text);
    }

    // Sends one event and turns a refusal into the end of the call: an I/O error if persisting
    // events failed, otherwise a cancellation. The word in before tells whether the tool had yet
    // to run.
    Step emit(tarn_event_kind kind, const char *text, size_t length, const char *before)
    {
        tarn_event ev{};
        ev.eKind = kind;
        ev.uAgentTurn = turn;
        ev.sToolName = callName();
        ev.sToolCallId = call->sId;
        ev.sText = text;
        ev.iTextLength = length;
        ev.uEffects = context.uEffects;
        // These members describe an outcome, so the start event leaves them zero.
        if (kind == TARN_EVENT_TOOL_DONE) {
            ev.sArtifactPath = artifactPath;
            ev.uArtifactId = artifactId;
            ev.bEffectApplied = effectApplied;
            ev.bSuccess = output.bSuccess;
        }
        if (agentEmitEvent(agent, &ev))
            return Step::kNext;
        char message[96];
        if (agent->eventPersistenceFailed.load()) {
            snprintf(message, sizeof message, "session event persistence failed %s tool execution", before);
            return end(TARN_RESULT_ERROR, TARN_ERROR_IO, message);
        }
        snprintf(message, sizeof message, "agent was cancelled %s tool execution", before);
        return end(TARN_RESULT_CANCELLED, TARN_ERROR_CANCELLED, message);
    }

    // Retains the catalog, finds the tool and fills the context the later steps share. The start
    // event goes out even for an unknown name, with effects 0, so that its failure also has a
    // matching start and end.
    Step lookup()
    {
        catalog = agentCatalogRetain(agent);
        if (!catalog)
            return end(TARN_RESULT_ERROR, TARN_ERROR_CONTEXT, "failed to retain active tool catalog");
        entry = catalogFind(catalog, toolAliasResolve(call->sName));
        uint64_t runId = 0;
        {
            LockGuard guard(agent->stateLock);
            // The run id stays 0 when no run is active or the lock cannot be had; neither ends the
            // call.
            if (guard.held && agent->activeRun)
                runId = agent->activeRun->id;
        }
        context = tarn_tool_context{
            .pAgent = agent,
            .sWorkspaceRoot = agent->workspaceRoot,
            .sToolName = entry ? entry->tool.name : callName(),
            .sToolCallId = call->sId,
            .uEffects = entry ? entry->tool.effects : 0,
            .uAgentTurn = turn,
            .uAgentId = agent->id,
            .uRunId = runId,
            .uCatalogGeneration = catalog->generation,
            .pCancel = cancel,
            .uDeadline = deadline,
        };
        if (call->sArgumentsJson)
            args = call->sArgumentsJson;
        // Missing arguments reach the tool as "{}", but the event shows them as empty text.
        const char *text = call->sArgumentsJson ? call->sArgumentsJson : "";
        return emit(TARN_EVENT_TOOL_START, text, strlen(text), "before");
    }

    bool delegation() const
    {
        return agent->onExtension && strcmp(entry->tool.name, "agent") == 0 &&
               entry->tool.effects == TARN_TOOL_EFFECT_AGENT_DELEGATION;
    }

    /* Steps 6 to 9: read-only mode, permission, approval, denial. */
    Step authorise()
    {
        // Order matters. Read-only mode and a failed plan refuse before the host is asked, so its
        // callback cannot override them. An ALLOW skips approval, DEFAULT falls through to it, and
        // another answer refuses.
        tarn_tool_effects effects = entry->tool.effects;
        tarn_approval_mode mode = agent->policy.approvalMode;
        // The comparison is exact: a tool that reads and also uses the network is refused, as is
        // one that declares no effects.
        if (mode == TARN_APPROVAL_READ_ONLY && effects != TARN_TOOL_EFFECT_READ && !delegation())
            return deny(nullptr);
        if (planned && planned->failure.failed) {
            tarn_error reason;
            tarnErrorSet(&reason, planned->failure.code, planned->failure.message);
            return deny(&reason);
        }
        if (agent->onPermission) {
            tarn_permission_decision decision;
            tarn_error reason;
            tarnErrorInit(&reason);
            if (!permission(&decision, &reason))
                return deny(&reason);
            if (decision == TARN_PERMISSION_ALLOW)
                return Step::kNext;
            if (decision != TARN_PERMISSION_DEFAULT)
                return deny(nullptr);
        }
        return approved() ? Step::kNext : deny(nullptr);
    }

    /* The planned or freshly described resources, then the callback. */
    bool permission(tarn_permission_decision *decision, tarn_error *reason)
    {
        tarn_permission_resource_writer fresh;
        permissionWriterInit(&fresh);
        const tarn_permission_resource_writer *resources = planned;
        bool ok = true;
        // Planned resources are used as they are. A tool without a describer goes to the callback
        // with an empty resource list.
        if (!resources) {
            resources = &fresh;
            if (entry->describe) {
                tarn_error scratch;
                tarnErrorInit(&scratch);
                tarn_result r = entry->describe(entry->userData, &context, args, &fresh, &scratch);
                // A failure recorded in the writer takes precedence over the describer's own
                // result, so a describer that ignores a rejected add and returns success is still
                // refused.
                if (fresh.failure.failed)
                    tarnErrorSet(reason, fresh.failure.code, fresh.failure.message);
                else if (r != TARN_RESULT_OK)
                    tarnErrorSet(reason, scratch.eCode ? scratch.eCode : TARN_ERROR_CONTEXT,
                                 scratch.eCode ? scratch.sMessage : kNoReason);
                ok = !fresh.failure.failed && r == TARN_RESULT_OK;
            }
        }
        if (ok) {
            // The request borrows its strings and resources. Freshly described ones are freed
            // right after the callback, so the host must copy what it wants to keep.
            tarn_permission_request request{
                .uRequestId = tarnIdNext(&agent->runtime->nextPermissionRequestId),
                .uAgentId = context.uAgentId,
                .uRunId = context.uRunId,
                .uCatalogGeneration = context.uCatalogGeneration,
                .sToolName = entry->tool.name,
                .sToolCallId = call->sId,
                .uEffects = entry->tool.effects,
                .eRisk = riskOf(entry->tool.effects),
                .pResources = resources->resources,
                .iResourceCount = resources->count,
                .sArgumentsJson = args,
                .sWorkspaceRoot = agent->workspaceRoot,
                .uAgentTurn = turn,
                .pCancel = cancel,
                .uDeadline = deadline,
            };
            // If the lock fails, reason keeps code 0 and deny answers with the plain policy
            // message. The callback is not made and the tool does not run.
            LockGuard guard(agent->eventLock);
            ok = guard.held;
            if (ok)
                *decision = agent->onPermission(agent->permissionUserData, &request);
            else
                tuzClearError();
        }
        permissionWriterUnit(&fresh);
        return ok;
    }

    bool approved()
    {
        tarn_tool_effects effects = entry->tool.effects;
        tarn_approval_mode mode = agent->policy.approvalMode;
        // Pure reads need no approval, and automatic mode approves the rest. In read-only mode,
        // delegation is the one other case let through.
        if (effects == TARN_TOOL_EFFECT_READ || mode == TARN_APPROVAL_AUTO ||
            (mode == TARN_APPROVAL_READ_ONLY && delegation()))
            return true;
        // Callback mode without a callback refuses, as do a failed lock below and modes not
        // handled above.
        if (mode != TARN_APPROVAL_CALLBACK || !agent->onApproval)
            return false;
        LockGuard guard(agent->eventLock);
        if (!guard.held) {
            tuzClearError();
            return false;
        }
        return agent->onApproval(agent->approvalUserData, entry->tool.name, effects, args);
    }

    /* Hook then extension under the callback lock; false when the lock
     * failed. */
    bool hook(tarn_hook_event *event, tarn_hook_action *action, char (&message)[TARN_ERROR_MESSAGE_CAPACITY])
    {
        LockGuard guard(agent->eventLock);
        if (!guard.held) {
            tuzClearError();
            return false;
        }
        tarn_error e;
        tarnErrorInit(&e);
        *action = TARN_HOOK_CONTINUE;
        if (agent->onHook)
            *action = agent->onHook(agent->hookUserData, event, &e);
        // The extension is asked only when the hook lets the call continue, so a refusal by the
        // hook is final. The error is reset first, so the message copied out belongs to whichever
        // spoke last.
        if (*action == TARN_HOOK_CONTINUE && agent->onExtension) {
            tarn_agent_extension_context x{};
            x.ePhase = event->ePhase == TARN_HOOK_BEFORE_TOOL ? TARN_EXTENSION_BEFORE_TOOL : TARN_EXTENSION_AFTER_TOOL;
            x.pHookEvent = event;
            tarnErrorInit(&e);
            tarn_result r = agentExtension(agent, &x, &e);
            if (r != TARN_RESULT_OK)
                *action = r == TARN_RESULT_CANCELLED ? TARN_HOOK_CANCEL : TARN_HOOK_DENY;
        }
        /* Answers outside the enumeration refuse rather than continue. */
        if (*action != TARN_HOOK_CONTINUE && *action != TARN_HOOK_CANCEL)
            *action = TARN_HOOK_DENY;
        // The message is copied out because e ends with this function. The last byte is forced to
        // NUL so that callers can treat the array as a string.
        memcpy(message, e.sMessage, sizeof message);
        message[sizeof message - 1] = '\0';
        return true;
    }

    /* The hooks of one phase; a cancellation ends the call. */
    Step runHooks(tarn_hook_event *event, tarn_hook_action *action, char (&message)[TARN_ERROR_MESSAGE_CAPACITY])
    {
        if (!hook(event, action, message))
            return resourcePath();
        if (*action != TARN_HOOK_CANCEL)
            return Step::kNext;
        // Set on the agent, not just this call, so that other calls of the same agent see it
        // through stopped.
        agent->cancelRequested.store(1);
        return end(TARN_RESULT_CANCELLED, TARN_ERROR_CANCELLED,
                   event->ePhase == TARN_HOOK_BEFORE_TOOL ? "agent cancelled by before-tool hook"
                                                          : "agent cancelled by after-tool hook");
    }

    // A denial becomes a failed result with the hook's message, or a default when that is empty. A
    // cancellation, by contrast, ends the call inside runHooks.
    Step beforeHook()
    {
        if (!agent->onHook && !agent->onExtension)
            return Step::kNext;
        tarn_hook_event event{TARN_HOOK_BEFORE_TOOL, turn, entry->tool.name, entry->tool.effects, args, nullptr, false};
        tarn_hook_action action;
        char message[TARN_ERROR_MESSAGE_CAPACITY];
        Step s = runHooks(&event, &action, message);
        if (s != Step::kNext)
            return s;
        if (action == TARN_HOOK_DENY)
            return fail(message[0] ? message : "tool execution denied by before-tool hook");
        return Step::kNext;
    }

    // Looks for a stored result of this call. A positive answer has filled output and goes
    // straight to finish, skipping the tool, the result checks and the after hook; zero runs the
    // tool; a negative one ends the call. It comes after authorise, so replay needs permission
    // too.
    Step receipt()
    {
        tarn_error e;
        int found = tarnReceiptReuse(agent, &entry->tool, call, turn, &output, &artifactPath, &e);
        if (found < 0) {
            tarnErrorSet(error, e.eCode, e.sMessage);
            result = TARN_RESULT_ERROR;
            return Step::kEnd;
        }
        fromReceipt = found > 0;
        return fromReceipt ? Step::kBody : Step::kNext;
    }

    // The smaller of the tool's own limit and the policy's, where an own limit of 0 means none:
    // 4096 against 65536 gives 4096, and 0 against 65536 gives 65536.
    size_t resultLimit() const
    {
        size_t captured = agent->policy.maxCapturedCommandBytes;
        size_t own = entry->tool.maxResultBytes;
        return own && own < captured ? own : captured;
    }

    // A tool with execute fills output directly. Otherwise executeV2 writes through a result
    // writer, which resultWriterFinish must close on success before output and the artifact can be
    // used.
    tarn_result runTool(tarn_error *e)
    {
        if (entry->execute)
            return entry->execute(entry->userData, &context, args, &output, e);
        tarn_tool_result_writer writer;
        tarn_tool_result_writer *handle =
            resultWriterBegin(&writer, agent, &context, &entry->tool, call, &output, resultLimit());
        if (!handle) {
            tarnErrorSet(e, TARN_ERROR_OUT_OF_MEMORY, "failed to arm the tool result writer");
            return TARN_RESULT_ERROR;
        }
        tarn_result r = entry->executeV2(entry->userData, &context, args, handle, e);
        if (r == TARN_RESULT_OK) {
            if (!resultWriterFinish(&writer, e, &artifactPath, &artifactId))
                r = TARN_RESULT_ERROR;
            return r;
        }
        // After a failure the writer is sealed before its state is read. Its own recorded failure
        // is used only if the tool gave no error code.
        resultWriterSeal(&writer);
        if (writer.failure.failed && !e->eCode)
            tarnErrorSet(e, writer.failure.code ? writer.failure.code : TARN_ERROR_TOOL,
                         writer.failure.message[0] ? writer.failure.message : "tool result writer failed");
        // The artifact saved so far is kept for the done event. Clearing the writer's pointer
        // moves ownership to this frame before resultWriterClear runs.
        artifactPath = writer.artifactPath;
        artifactId = writer.artifactId;
        writer.artifactPath = nullptr;
        resultWriterClear(&writer);
        return r;
    }

    // Runs the tool and sorts failures in three: memory exhaustion goes to the recovery wait,
    // cancellation, timeout and required recovery end the call, and the rest become a failed
    // result the model can read.
    Step execute()
    {
        tarn_error e;
        tarnErrorInit(&e);
        tarn_result r = runTool(&e);
        if (r != TARN_RESULT_OK) {
            if (!e.eCode)
                tarnErrorSet(&e, TARN_ERROR_TOOL, "tool executor failed");
            if (e.eCode == TARN_ERROR_OUT_OF_MEMORY)
                return resourcePath();
            // stopped is asked as well, because a tool interrupted by a cancel or a deadline may
            // report some other error. Such a call ends without a done event.
            if (r == TARN_RESULT_CANCELLED || stopped() || e.eCode == TARN_ERROR_CANCELLED ||
                e.eCode == TARN_ERROR_TIMEOUT || e.eCode == TARN_ERROR_RECOVERY_REQUIRED) {
                *error = e;
                result = r;
                return Step::kEnd;
            }
            tarn_text text{};
            bool ok = textAppendFormat(&text, kToolFailure, static_cast<unsigned>(e.eCode), e.sMessage);
            Owned<char> failure(ok ? textTake(&text) : nullptr);
            textUnit(&text);
            if (!failure.p)
                return resourcePath();
            Step next = fail(failure.p);
            // A failed tool may have changed files before it failed, so the flag follows what the
            // tool declares it can do.
            effectApplied = (entry->tool.effects & TARN_TOOL_EFFECT_WORKSPACE_WRITE) != 0;
            return next;
        }
        if (!output.sContent && fail("tool returned no output", Step::kNext) != Step::kNext)
            return Step::kEnd;
        return check();
    }

    /* Step 13: encoding and limit checks, then the after hook. */
    Step check()
    {
        size_t length = strlen(output.sContent);
        size_t limit = resultLimit();
        // Set before the checks so that their failures keep it: a tool that succeeded but returned
        // invalid UTF-8 is reported as failed, yet with its effects applied.
        effectApplied = output.bSuccess;
        if (!textUtf8Valid(output.sContent, length))
            return fail(kInvalidEncoding);
        // Text and image share one limit. With a limit of 1000 and 900 bytes of text, an image of
        // 200 bytes fails because only 100 remain. Testing the length first keeps the subtraction
        // from wrapping.
        if (length > limit || output.iImageSize > limit - length)
            return fail(kResultLimit);
        if (!agent->onHook && !agent->onExtension)
            return Step::kBody;
        tarn_hook_event event{TARN_HOOK_AFTER_TOOL, turn,           entry->tool.name, entry->tool.effects,
                              args,                 output.sContent, output.bSuccess};
        tarn_hook_action action;
        char message[TARN_ERROR_MESSAGE_CAPACITY];
        Step s = runHooks(&event, &action, message);
        if (s != Step::kNext)
            return s;
        if (action != TARN_HOOK_DENY)
            return Step::kBody;
        // On a denial the hook's message goes in front and the original text is kept below it. The
        // combined text is complete before the old content is freed, so running out of memory here
        // leaves output intact.
        tarn_text text{};
        bool ok = textAppendString(&text, message) &&
                  textAppendString(&text, "\nafter-tool hook rejected this result; the tool may already have "
                                          "completed side effects\n--- original result ---\n") &&
                  textAppendString(&text, output.sContent);
        Owned<char> rejected(ok ? textTake(&text) : nullptr);
        textUnit(&text);
        if (!rejected.p)
            return resourcePath();
        tuzFree(output.sContent);
        output.sContent = rejected.take();
        output.bSuccess = false;
        return Step::kBody;
    }

    // Shows the path given by tarnResultsPath, or the stored artifact path when that yields
    // nothing.
    bool notice(tarn_text *body, size_t length)
    {
        Owned<char> results(tarnResultsPath(agent, artifactPath));
        const char *shown = results.p && *results.p ? results.p : artifactPath;
        return textAppendFormat(body, kTruncatedArtifact, length, static_cast<unsigned long long>(artifactId), shown);
    }

    /* Step 14: the text that enters the model context. */
    Step buildBody(tarn_text *body)
    {
        // Text within the inline limit goes in whole. Longer text is replaced by a notice naming
        // its artifact, published now if the tool left none, or by its head and tail when artifact
        // writes are off. kNext means the body is complete, kBody that memory ran out, and kEnd
        // that the call is over.
        const char *text = output.sContent;
        size_t length = strlen(text);
        size_t inlineLimit = agent->policy.maxInlineToolBytes;
        bool ok;
        if (length <= inlineLimit) {
            ok = textAppend(body, text, length);
        } else if (artifactPath) {
            ok = notice(body, length);
        } else if (agent->policy.allowArtifactWrites) {
            tarn_error e;
            if (!tarnArtifactPublish(agent, call->sName ? call->sName : "tool", text, length,
                                     "text/plain; charset=utf-8", &artifactId, &artifactPath, &e)) {
                *error = e;
                result = TARN_RESULT_ERROR;
                return Step::kEnd;
            }
            if (!notice(body, length))
                return end(TARN_RESULT_ERROR, TARN_ERROR_OUT_OF_MEMORY, "failed to build tool output artifact");
            return Step::kNext;
        } else {
            // Two thirds of the limit go to the head and the rest to the tail. For a limit of 3000
            // and 10000 bytes of text, the head ends at or before byte 2000 and the tail starts at
            // 9000.
            size_t head = utf8CutBack(text, length, inlineLimit * 2 / 3);
            size_t tail = length - (inlineLimit - inlineLimit * 2 / 3);
            // Bytes of the form 10xxxxxx continue a character, so the tail moves forward to the
            // next character start. It can shrink by a few bytes but does not open with a broken
            // character.
            while (tail < length && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80)
                tail++;
            ok = textAppendFormat(body, "[tool output truncated: %zu bytes; artifact writes disabled]\n--- head ---\n",
                                  length) &&
                 textAppend(body, text, head) && textAppendString(body, "\n--- tail ---\n") &&
                 textAppend(body, text + tail, length - tail);
        }
        return ok ? Step::kNext : Step::kBody;
    }

    /* Steps 14 to 17 from a presentable output; memory running out on the
     * way presents the exhaustion instead. */
    Step finish(char **resultText)
    {
        // Another round is needed only when memory ran out: resourcePath has then replaced the
        // output with a short text, and body, receipt and frame are built again from it.
        for (;;) {
            tarn_text body{};
            Step s = buildBody(&body);
            if (s == Step::kEnd) {
                textUnit(&body);
                return s;
            }
            // Saved before the done event, so a result is on record before it is announced.
            // Unknown tools have no entry, and a reused result came from a receipt, so neither is
            // saved here.
            if (s == Step::kNext && entry && !fromReceipt) {
                tarn_error e;
                if (!tarnReceiptSave(agent, &entry->tool, call, turn, body.data ? body.data : "", output.bSuccess,
                                     artifactPath, &e)) {
                    textUnit(&body);
                    return end(TARN_RESULT_ERROR, TARN_ERROR_IO, "cannot save the completed tool result for recovery");
                }
            }
            // The model gets the body under a status and tool header, while the done event carries
            // the body alone.
            tarn_text framed{};
            bool ok = s == Step::kNext &&
                      textAppendFormat(&framed, "status: %s\ntool: %s\n", output.bSuccess ? "success" : "error",
                                       callName()) &&
                      textAppend(&framed, body.data, body.size);
            Owned<char> text(ok ? textTake(&framed) : nullptr);
            textUnit(&framed);
            if (!text.p) {
                textUnit(&body);
                if (resourcePath() == Step::kEnd)
                    return Step::kEnd;
                continue;
            }
            // The framed text is ready by now, so once the event is out nothing is left to
            // allocate that could fail a call already announced as done.
            Step done = emit(TARN_EVENT_TOOL_DONE, body.data ? body.data : "", body.size, "after");
            textUnit(&body);
            if (done == Step::kEnd)
                return Step::kEnd;
            *resultText = text.take();
            tarnErrorInit(error);
            result = TARN_RESULT_OK;
            return Step::kNext;
        }
    }

    // A step runs only while the one before it returned kNext. kBody skips the remaining steps and
    // presents what output holds, so denials and tool failures still reach finish and its done
    // event. kEnd returns at once with the error and result already set.
    tarn_result run(char **resultText)
    {
        Step s = lookup();
        if (s == Step::kNext && !entry)
            s = fail("unknown tool name");
        if (s == Step::kNext)
            s = authorise();
        if (s == Step::kNext)
            s = beforeHook();
        if (s == Step::kNext)
            s = receipt();
        if (s == Step::kNext)
            s = execute();
        if (s == Step::kEnd)
            return result;
        finish(resultText);
        return result;
    }
};

// The agent's deadline applies when the call brings none, and otherwise the earlier one wins: 5000
// against an agent's 3000 becomes 3000, while 2000 stays.
void deadlineSelect(tarn_agent *agent, uint64_t *deadline)
{
    uint64_t effective = agentEffectiveDeadline(agent);
    if (!*deadline || *deadline == POVA_DEADLINE_NEVER || *deadline > effective)
        *deadline = effective;
}

/* One batch item on a helper or the calling thread. */
struct Worker {
    // The caller owns what these pointers refer to and keeps it until the item has finished. The
    // helper writes the result, the error and the record, which the caller reads after waiting.
    tarn_agent *agent;
    const pova_tool_call *call;
    const pova_executor_ctx *context;
    const tarn_permission_resource_writer *planned;
    tarn_tool_batch_result *record;
    tarn_result result;
    tarn_error error;
    Worker *next; /* in the helpers' queue */
    xsem *done;   /* posted once the item has run */
};

// Each item has its own error and its own record, so items running at the same time do not write
// to shared results. Without a context the turn, cancel token and deadline are empty, and
// tarnToolExecute fills in the agent's.
void workerRun(Worker *w)
{
    const pova_executor_ctx *c = w->context;
    w->result = tarnToolExecute(w->agent, w->call, c ? c->uTurn : 0, c ? c->pCancel : nullptr, c ? c->uDeadline : 0,
                                w->planned, &w->record->sText, &w->record->bSuccess, &w->record->bEffectApplied,
                                &w->record->pImageBytes, &w->record->iImageSize, w->record->sImageMime, &w->error);
}

// Bounds the threads of one runtime, which its agents' batches share. Past it, items run on the
// thread that called.
constexpr size_t kMaxHelpers = 256;

}  // namespace

/* A queued item belongs to a caller that waits for it, so the queue holds
 * no references; each thread holds one on the helpers themselves. */
struct BatchHelpers {
    std::atomic<uint32_t> refs;
    xmutex *lock;
    xsem *work; /* one post per queued item, and one per thread to stop */
    Worker *head;
    Worker *tail;
    // Each post keeps queued at or below idle, so there is a waiting thread for each queued item.
    // Both are guarded by lock, as are the list and the thread table.
    size_t queued;
    size_t idle;
    size_t threadCount;
    xthread *threads[kMaxHelpers];
};

namespace {

// The last holder frees the lock, the semaphore and the memory. That may be a helper thread, so
// the caller must not touch h afterwards.
void helpersRelease(BatchHelpers *h)
{
    if (!refDrop(h->refs))
        return;
    tuzMutexDestroy(h->lock);
    tuzSemDestroy(h->work);
    tuzFree(h);
}

/* The next item; NULL once the helpers stop. */
Worker *helpersTake(BatchHelpers *h)
{
    LockGuard guard(h->lock);
    Worker *job = h->head;
    if (!job)
        return nullptr;
    h->head = job->next;
    if (!h->head)
        h->tail = nullptr;
    // Both counters drop together: the item leaves the queue and this thread stops being idle, so
    // the spare threads still match the items left.
    h->queued--;
    h->idle--;
    return job;
}

/* Chunks follow each other within microseconds: a short spell of polling
 * takes the next ticket without a sleep and a wake-up. */
constexpr int kPolls = 64;

xwaitresult semWaitSoon(xsem *sem)
{
    for (int i = 0; i < kPolls; i++) {
        if (tuzSemTryWait(sem) == XWAIT_OK)
            return XWAIT_OK;
        tuzThreadYield();
    }
    return tuzSemWait(sem);
}

// Each post on work stands for one item or one request to stop. Waking to an empty queue therefore
// means stop, and the thread leaves by dropping the reference helpersPost took for it.
int32_t helperMain(ptr data)
{
    auto *h = static_cast<BatchHelpers *>(data);
    while (semWaitSoon(h->work) == XWAIT_OK) {
        Worker *job = helpersTake(h);
        if (!job)
            break;
        xsem *done = job->done;
        workerRun(job);
        {
            /* Idle again before the caller can post its next chunk. */
            LockGuard guard(h->lock);
            h->idle++;
        }
        // The last touch of the caller's data. Once this is posted the caller may refill or free
        // the job, so the semaphore was read from it beforehand and nothing is read from it after.
        tuzSemPost(done);
    }
    helpersRelease(h);
    return 0;
}

// Creates the helpers on first use, under the runtime's lock so that two batches cannot both
// create them. The first reference belongs to the runtime. Null makes the batch run without
// helpers.
BatchHelpers *runtimeHelpers(tarn_runtime *rt)
{
    LockGuard guard(rt->mainLock);
    if (rt->batchHelpers || !guard.held)
        return rt->batchHelpers;
    auto *h = static_cast<BatchHelpers *>(tuzCalloc(1, sizeof(BatchHelpers)));
    if (h && (h->lock = tuzMutexCreate()) && (h->work = tuzSemCreate(0, UINT32_MAX / 2))) {
        h->refs.store(1);
        rt->batchHelpers = h;
        return h;
    }
    if (h) {
        tuzMutexDestroy(h->lock);
        tuzFree(h);
    }
    return nullptr;
}

/* Queues the item, starting a thread when none is idle; false when no
 * thread can be had. */
bool helpersPost(BatchHelpers *h, Worker *job)
{
    LockGuard guard(h->lock);
    // A thread is added only when the idle ones are spoken for. With one idle thread and an empty
    // queue the first item uses it; the second finds queued 1 and idle 1 and starts another.
    if (h->queued >= h->idle) {
        if (h->threadCount == kMaxHelpers)
            return false;
        // Taken before the thread exists, because a new thread may finish and drop its reference
        // before this function goes on.
        refAdd(h->refs);
        xthread *thread = tuzThreadCreate(helperMain, h, 0);
        if (!thread) {
            refDrop(h->refs);
            return false;
        }
        h->threads[h->threadCount++] = thread;
        h->idle++;
    }
    job->next = nullptr;
    (h->tail ? h->tail->next : h->head) = job;
    h->tail = job;
    h->queued++;
    // Posted after the item is linked and while the lock is held, so the woken thread finds the
    // item when it gets the lock.
    tuzSemPost(h->work);
    return true;
}

/* Runs the items of a chunk at once, each on a helper; an item without
 * one, or a chunk of one, runs here. */
void chunkRun(BatchHelpers *h, Worker *workers, size_t n, xsem *done)
{
    size_t posted = 0;
    for (size_t k = 0; k < n; k++) {
        workers[k].done = done;
        // An item that cannot be posted runs right here, before the next one is offered. If the
        // third of three finds no thread, it runs on the caller while the first two are on
        // helpers.
        if (n > 1 && h && done && helpersPost(h, &workers[k])) {
            posted++;
            continue;
        }
        tuzClearError();
        workerRun(&workers[k]);
    }
    // Waits once for each posted item. Returning earlier would let the next chunk overwrite worker
    // slots still in use.
    while (posted--)
        semWaitSoon(done);
}

/* Plans, answering memory exhaustion through the recovery wait with one
 * tool at a time from then on. */
tarn_tool_batch_plan *planWithRecovery(tarn_agent *agent, const pova_tool_call *calls, size_t count,
                                       const pova_executor_ctx *ctx, tarn_error *error)
{
    for (uint32_t attempt = 1;; attempt++) {
        tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(agent, calls, count, ctx, error);
        if (plan || error->eCode != TARN_ERROR_OUT_OF_MEMORY || !agentRecoveryWait(agent, "resource", attempt, error))
            return plan;
        LockGuard guard(agent->stateLock);
        agent->policy.maxParallelTools = 1;
    }
}

// Plans the calls, then runs them wave by wave in chunks of at most parallel items. The first
// failure found is returned. The rest of its wave still runs, but later waves do not start and
// their results are left untouched.
bool batchRun(tarn_agent *agent, const pova_tool_call *calls, size_t count, const pova_executor_ctx *ctx,
              tarn_tool_batch_result *results, tarn_error *error)
{
    tarn_tool_batch_plan *plan = planWithRecovery(agent, calls, count, ctx, error);
    if (!plan)
        return false;
    // Read after planning, since recovery from memory exhaustion may just have lowered it to 1.
    size_t parallel;
    {
        LockGuard guard(agent->stateLock);
        parallel = agent->policy.maxParallelTools;
    }
    // A policy of 0 means one at a time, and 200 is cut to 64.
    parallel = parallel == 0 ? 1 : parallel > kMaxParallel ? kMaxParallel : parallel;
    Worker *workers = static_cast<Worker *>(tuzCalloc(parallel, sizeof(Worker)));
    if (!workers) {
        tuzClearError();
        tarnToolBatchPlanRelease(plan);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare tool batch schedule");
        return false;
    }
    /* Without helpers every item runs here, one after another. */
    BatchHelpers *helpers = parallel > 1 && agent->runtime ? runtimeHelpers(agent->runtime) : nullptr;
    xsem *done = helpers ? tuzSemCreate(0, kMaxParallel) : nullptr;
    // Failing to get helpers or the semaphore does not fail the batch: chunkRun then runs the
    // items on this thread, so the library error is dropped.
    tuzClearError();
    bool failed = false;
    for (uint32_t wave = 0; wave < plan->waves && !failed; wave++) {
        size_t next = 0;
        while (true) {
            size_t n = 0;
            // next keeps its place between chunks, so a wave of 10 items with parallel 4 runs as
            // 4, 4 and 2. The same index addresses the call, its plan item and its result, which
            // keeps results in the order of the calls.
            for (; next < plan->count && n < parallel; next++) {
                if (plan->items[next].wave != wave)
                    continue;
                workers[n] = Worker{agent, &calls[next], ctx, &plan->items[next].writer, &results[next],
                                    TARN_RESULT_ERROR, {}, nullptr, nullptr};
                n++;
            }
            if (!n)
                break;
            chunkRun(helpers, workers, n, done);
            // Workers are checked in call order after the whole chunk has finished, so the error
            // kept is that of the earliest failed call in the chunk, not of the first to fail in
            // time.
            for (size_t k = 0; k < n; k++) {
                if (workers[k].result != TARN_RESULT_OK && !failed) {
                    failed = true;
                    *error = workers[k].error;
                }
            }
        }
    }
    tuzSemDestroy(done);
    tuzFree(workers);
    tarnToolBatchPlanRelease(plan);
    return !failed;
}

}  // namespace

// The runtime's share of the shutdown: wake the threads, wait for them, then drop the reference
// taken in runtimeHelpers. The caller must make sure that no batch can post any more.
void batchHelpersDestroy(BatchHelpers *helpers)
{
    if (!helpers)
        return;
    size_t count;
    {
        LockGuard guard(helpers->lock);
        count = helpers->threadCount;
    }
    /* Nothing is queued any more: each post wakes a thread to leave. */
    tuzSemPostMany(helpers->work, static_cast<uint32_t>(count));
    /* A runtime released by one of its own helpers leaves that thread to
     * finish on its own reference. */
    uint64_t self = tuzThreadCurrentId();
    for (size_t k = 0; k < count; k++) {
        // A thread waiting for itself would never return, so it only has its handle released here.
        // Its own reference keeps h alive until helperMain ends.
        if (tuzThreadId(helpers->threads[k]) != self)
            tuzThreadWait(helpers->threads[k]);
        tuzThreadRelease(helpers->threads[k]);
    }
    helpersRelease(helpers);
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Runs one call and hands its outputs to the caller. The outputs are cleared first, so on failure
// they hold nothing to free. psText is required; the other output pointers may be null.
tarn_result tarnToolExecute(tarn_agent *pAgent, const pova_tool_call *pCall, uint64_t uAgentTurn, xcancel *pCancel,
                            uint64_t uDeadline, const tarn_permission_resource_writer *pPlanned, char **psText,
                            bool *pbSuccess, bool *pbEffectApplied, uint8_t **ppImage, size_t *piImageSize,
                            char *sImageMime, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (psText)
        *psText = nullptr;
    if (pbSuccess)
        *pbSuccess = false;
    if (pbEffectApplied)
        *pbEffectApplied = false;
    if (ppImage)
        *ppImage = nullptr;
    if (piImageSize)
        *piImageSize = 0;
    if (sImageMime)
        sImageMime[0] = '\0';
    if (!pAgent || !pCall || !psText) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid tool execution arguments");
        return TARN_RESULT_ERROR;
    }
    tarn_error scratch;
    // The steps write their errors without testing for null, so a caller that passes none gets a
    // local one.
    Call call{pAgent, pCall, uAgentTurn, pCancel ? pCancel : agentEffectiveCancel(pAgent), uDeadline, pPlanned,
              pError ? pError : &scratch};
    deadlineSelect(pAgent, &call.deadline);
    tarn_result r = call.run(psText);
    if (r != TARN_RESULT_OK)
        return r;
    if (pbSuccess)
        *pbSuccess = call.output.bSuccess;
    if (pbEffectApplied)
        *pbEffectApplied = call.effectApplied;
    // Clearing the pointer passes the image to the caller, since the destructor of call would
    // otherwise release it. If the caller does not ask for the image, it stays with call and goes
    // with it.
    if (ppImage && call.output.pImageBytes) {
        *ppImage = call.output.pImageBytes;
        call.output.pImageBytes = nullptr;
        if (piImageSize)
            *piImageSize = call.output.iImageSize;
        if (sImageMime)
            memcpy(sImageMime, call.output.sImageMime, TARN_IMAGE_MIME_CAPACITY);
    }
    return r;
}

bool tarnToolBatchRun(tarn_agent *pAgent, const pova_tool_call *pCalls, size_t iCount,
                      const pova_executor_ctx *pContext, tarn_tool_batch_result *pResults, tarn_error *pError)
{
    tarnErrorInit(pError);
    // An empty batch may pass null arrays; with a count above zero both are required.
    if (!pAgent || ((!pCalls || !pResults) && iCount)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid tool batch execution arguments");
        return false;
    }
    tarn_error scratch;
    return batchRun(pAgent, pCalls, iCount, pContext, pResults, pError ? pError : &scratch);
}

}  // extern "C"
