/* The proxy variables, each copied under the environment lock, reshaped
 * into the lists of the host's proxy resolution. The values may carry proxy
 * credentials: every copy is wiped before it is freed. */
#include "platform/proxy_env.h"

#include <tuz/memory.h>

#include <cstring>
#include <string_view>

#include "platform/environment.h"

namespace {

void wipeFree(char *text)
{
    if (text) {
        tuzSecureZeroRaw(text, strlen(text));
        tuzFree(text);
    }
}

struct Value {
    char *Text = nullptr;
    ~Value() { wipeFree(Text); }
};

// The first non-empty one of the lower- and upper-case spellings; false when
// a copy failed (its error is current).
bool readVariable(const char *lower, const char *upper, Value *out)
{
    for (const char *name : {lower, upper}) {
        bool present = false;
        char *value = tuzPlatformEnvCopy(name, &present);
        if (present && !value)
            return false;
        if (value && *value) {
            out->Text = value;
            return true;
        }
        wipeFree(value);
    }
    return true;
}

// Writes the bypass patterns of a no_proxy value into out (when given) and
// returns their length: elements are separated by commas and blanks.
size_t expandBypass(std::string_view value, char *out)
{
    size_t size = 0;
    auto put = [&](std::string_view piece) {
        if (out)
            memcpy(out + size, piece.data(), piece.size());
        size += piece.size();
    };
    constexpr std::string_view kSeparators = ", \t";
    for (size_t at = 0; at < value.size();) {
        size_t end = value.find_first_of(kSeparators, at);
        if (end == std::string_view::npos)
            end = value.size();
        std::string_view name = value.substr(at, end - at);
        at = end + 1;
        if (!name.empty() && name.front() == '.')
            name.remove_prefix(1);
        if (name.empty())
            continue;
        if (size)
            put(";");
        put(name);
        if (name != "*") {
            put(";*.");
            put(name);
        }
    }
    return size;
}

char *copyOut(size_t size)
{
    auto *text = static_cast<char *>(tuzMalloc(size + 1));
    if (text)
        text[size] = 0;
    return text;
}

}  // namespace

bool tuzPlatformProxyEnvRead(char **proxyList, char **bypassList)
{
    *proxyList = nullptr;
    *bypassList = nullptr;
    Value https, http, all, noProxy;
    if (!readVariable("https_proxy", "HTTPS_PROXY", &https) || !readVariable("http_proxy", "HTTP_PROXY", &http) ||
        !readVariable("all_proxy", "ALL_PROXY", &all) || !readVariable("no_proxy", "NO_PROXY", &noProxy))
        return false;

    struct Entry {
        std::string_view Key;
        const char *Value;
    } const entries[] = {{"https=", https.Text}, {"http=", http.Text}, {"", all.Text}};
    size_t size = 0;
    for (const Entry &e : entries)
        if (e.Value)
            size += (size ? 1 : 0) + e.Key.size() + strlen(e.Value);
    if (size) {
        char *list = copyOut(size);
        if (!list)
            return false;
        char *p = list;
        for (const Entry &e : entries) {
            if (!e.Value)
                continue;
            if (p != list)
                *p++ = ';';
            memcpy(p, e.Key.data(), e.Key.size());
            p += e.Key.size();
            size_t n = strlen(e.Value);
            memcpy(p, e.Value, n);
            p += n;
        }
        *proxyList = list;
    }

    if (noProxy.Text) {
        size_t bypassSize = expandBypass(noProxy.Text, nullptr);
        char *list = copyOut(bypassSize);
        if (!list) {
            wipeFree(*proxyList);
            *proxyList = nullptr;
            return false;
        }
        expandBypass(noProxy.Text, list);
        *bypassList = list;
    }
    return true;
}
