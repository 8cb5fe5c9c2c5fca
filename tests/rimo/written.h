// The whole output of a writer that answers a size query first, as the
// URL and event-stream writers do.
#pragma once

#include <cstddef>
#include <string>

// Through a size query and an exact buffer; "!" and the error left current
// when either step fails.
template <class Writer>
std::string written(Writer &&write)
{
    size_t size = 7;
    if (!write(nullptr, 0, &size))
        return "!";
    std::string out(size, '\0');
    size_t again = 0;
    if (!write(out.data(), out.size(), &again) || again != size)
        return "!";
    return out;
}
