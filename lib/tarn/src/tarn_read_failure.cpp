/* What read says when it cannot page a file: path validation, the check the
 * read-path repair uses to accept a corrected path, and the failure text
 * with its quoted lines and memory hints. */
#include "files_internal.h"

namespace tarn {

namespace {

// Counts bytes of the value before escaping. A control byte becomes four characters, so the
// written line can be longer.
constexpr size_t kQuotedLimit = 512;

}  // namespace

// Escapes the value so that it stays on one line and its end is clear: a"b is written as "a\"b".
// Returns false when the text cannot grow.
bool quotedLineWrite(tarn_text *text, const char *name, const char *value)
{
    size_t size = strlen(value);
    size_t keep = utf8CutBack(value, size, kQuotedLimit);
    if (!textAppendFormat(text, "%s: \"", name))
        return false;
    for (size_t i = 0; i < keep; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        bool ok;
        switch (c) {
        case '\t': ok = textAppend(text, "\\t", 2); break;
        case '\n': ok = textAppend(text, "\\n", 2); break;
        case '\r': ok = textAppend(text, "\\r", 2); break;
        case '"': ok = textAppend(text, "\\\"", 2); break;
        case '\\': ok = textAppend(text, "\\\\", 2); break;
        default:
            // Bytes from 0x80 up are copied as they are, which leaves UTF-8 names readable.
            ok = c < 0x20 || c == 0x7F ? textAppendFormat(text, "\\x%02X", c) : textAppendByte(text, value[i]);
            break;
        }
        if (!ok)
            return false;
    }
    // The dots go inside the quotes and appear only when the value was shortened.
    return (keep == size || textAppend(text, "...", 3)) && textAppend(text, "\"\n", 2);
}

bool tarnReadFailureWrite(tarn_agent *agent, tarn_tool_output *output, const char *reason, const char *message,
                          const char *path, const char *resolvedPath, const xerror *error)
{
    tarn_text text{};
    // The chain stops at the first append that fails, and ok then skips the hints and the output.
    // Optional lines count as success when their value is null.
    bool ok = textAppendFormat(&text, "read_failure: reason=%s\n%s\n", reason, message) &&
              quotedLineWrite(&text, "path", path ? path : "") &&
              (!resolvedPath || quotedLineWrite(&text, "resolved_path", resolvedPath)) &&
              (!error || textAppendFormat(&text, "filesystem_error: kind=%s system_code=%d\n",
                                          tarnErrorKindReason(tuzErrorKind(error)), tuzErrorSystemCode(error))) &&
              textAppendString(&text, "Relative paths resolve under the workspace; mounted roots require their "
                                      "explicit @alias/ prefix.\nDo not repeat this unchanged read. Correct the "
                                      "locator using the reported reason; if the file is missing or access is "
                                      "denied, report that cause.\n");
    // A null agent just gets no memory hints. The lock is held for the whole loop because the
    // aliases are read from the agent's shared mount table.
    if (ok && agent) {
        LockGuard guard(agent->stateLock);
        for (size_t i = 0; ok && i < agent->mountCount; i++) {
            const char *alias = agent->mounts[i].alias;
            if (strcmp(alias, "memory-global") != 0 && strcmp(alias, "memory-project") != 0)
                continue;
            ok = textAppendFormat(&text,
                                  "Memory recovery: read({\"path\":\"@%s/MEMORY.md\"}), then read the topic with "
                                  "that same prefix. Do not guess physical memory directories.\n",
                                  alias);
        }
    }
    // The false marks the output as a failed call; the text is released on both outcomes.
    ok = ok && tarnToolOutputSet(output, false, text.data);
    textUnit(&text);
    return ok;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Returns null for an acceptable path, otherwise a constant message the caller must not free.
// Colons, slashes and backslashes pass, so drive paths and @alias/ paths remain valid.
const char *tarnReadPathValidate(const char *sPath)
{
    if (!sPath || !*sPath)
        return "path must be a non-empty string";
    for (const char *p = sPath; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The loop ends at the NUL, so c is never 0 here; strchr would otherwise match its own
        // terminator.
        if (c < 0x20 || strchr("\"*<>?|", c))
            return "path contains a Windows-invalid character; remove newlines or tool/XML markup and supply a "
                   "literal file path";
    }
    return nullptr;
}

// Answers yes or no without leaving an error behind: the resolve error goes to a scratch record
// and a stat error is cleared.
bool tarnReadPathCandidateExists(tarn_agent *pAgent, const char *sPath)
{
    if (!pAgent || !sPath || !*sPath || resultsPathNamed(sPath) || tarnReadPathValidate(sPath))
        return false;
    tarn_error scratch;
    Owned<char> resolved(tarnAgentResolvePath(pAgent, sPath, &scratch));
    if (!resolved.p)
        return false;
    bool exists = false;
    xfileinfo info;
    if (!tuzFileStatQuiet(resolved.p, true, &exists, &info)) {
        tuzClearError();
        return false;
    }
    // Other kinds of entry are refused, since read can only page a file or list a directory.
    return exists && (info.Type == XFILE_TYPE_FILE || info.Type == XFILE_TYPE_DIRECTORY);
}

}  // extern "C"
