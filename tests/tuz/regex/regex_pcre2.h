// PCRE2 in the dialect the regex peer tests share: UTF, $ only at the end,
// LF as the only newline and PCRE2_ALT_CIRCUMFLEX, so that (?m)^ also holds
// after a final newline as it does here.
#ifndef TUZ_TESTS_REGEX_PCRE2_H
#define TUZ_TESTS_REGEX_PCRE2_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "regex_generator.h"

#include <vector>

namespace regex_test {

/* PCRE2's compilations in the shared dialect, null where it refuses. */
inline std::vector<pcre2_code *> pcre2Compile(const std::vector<Pattern> &patterns)
{
    pcre2_compile_context *context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    std::vector<pcre2_code *> compiled;
    for (const Pattern &p : patterns) {
        int error;
        PCRE2_SIZE offset;
        compiled.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.Ours.data()), p.Ours.size(),
                                         PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX, &error, &offset,
                                         context));
    }
    pcre2_compile_context_free(context);
    return compiled;
}

}  // namespace regex_test

#endif
