// Hands its one argument to tuzProcessOpen: exit 0 when accepted, else 1
// with the error's message and system code on stderr.
#include <tuz/process.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (tuzProcessOpen(argv[1]))
        return 0;
    const xerror *e = tuzGetError();
    fprintf(stderr, "%s|%d|%d\n", tuzErrorMessage(e), (int)tuzErrorKind(e), (int)tuzErrorSystemCode(e));
    return 1;
}
