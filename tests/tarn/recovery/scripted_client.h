// A model client answering offline from a script of chat-completion
// bodies, one a request, recording every request body.
#ifndef TARN_RECOVERY_SCRIPTED_CLIENT_H
#define TARN_RECOVERY_SCRIPTED_CLIENT_H

#include <pova/pova.h>
#include <tuz/memory.h>

#include <string>
#include <vector>

namespace tarntest {

// text is placed in the JSON body as it is: escape it.
inline std::string textBody(const std::string &text)
{
    return "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,"
           "\"finish_reason\":\"stop\",\"message\":{\"role\":\"assistant\",\"content\":\"" +
           text + "\"}}],\"usage\":{\"prompt_tokens\":60,\"completion_tokens\":30,\"total_tokens\":90}}";
}

struct Script {
    std::vector<std::string> answers;
    size_t next = 0;
    std::vector<std::string> requests;
    pova_hooks hooks{};
    Script()
    {
        hooks.pOnRequestBody = [](pova_client *, pova_wire *wire, void *data) {
            static_cast<Script *>(data)->requests.emplace_back(wire->sBody, wire->iBodySize);
            return true;
        };
        hooks.pOnResponseBody = [](pova_client *, pova_wire *wire, void *data) {
            auto *s = static_cast<Script *>(data);
            if (wire->sBody || s->next >= s->answers.size())
                return true;
            const std::string &body = s->answers[s->next++];
            wire->sBody = static_cast<char *>(tuzMemDup(body.c_str(), body.size() + 1));
            wire->iBodySize = body.size();
            return true;
        };
        hooks.pUserData = this;
    }
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;
};

}  // namespace tarntest

#endif
