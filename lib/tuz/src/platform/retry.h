/* The interrupted-call retry the Linux file calls share: a system call is
 * repeated while a signal interrupts it (EINTR). */
#ifndef TUZ_PLATFORM_RETRY_H
#define TUZ_PLATFORM_RETRY_H

#include <cerrno>

namespace tuz {

template <class Call>
long retried(Call call)
{
    long r;
    do
        r = long(call());
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace tuz

#endif
