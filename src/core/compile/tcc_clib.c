/* The C library table of the compiler host: the functions a hosted
 * application links against by name, since under -nostdlib the compiler
 * never looks into the process. What <tcclib.h> declares (but gets, gone
 * from the C library, and the dl functions, which would reach the process's
 * own symbols behind the tables) and the string, memory, conversion and
 * math functions. C, so each name is the C library's one function. */
#define _GNU_SOURCE
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

typedef struct nuvotccsymbol {
    const char *Name;
    const void *Address;
} nuvotccsymbol;

const nuvotccsymbol *nuvoTccCLibrary(size_t *count);

#define NUVO_SYM(name) {#name, (const void *)&name},
static const nuvotccsymbol kCLibrary[] = {
    NUVO_SYM(calloc) NUVO_SYM(malloc) NUVO_SYM(free) NUVO_SYM(realloc) NUVO_SYM(atoi) NUVO_SYM(strtol)
    NUVO_SYM(strtoul) NUVO_SYM(exit) NUVO_SYM(stdin) NUVO_SYM(stdout) NUVO_SYM(stderr) NUVO_SYM(fopen)
    NUVO_SYM(fdopen) NUVO_SYM(freopen) NUVO_SYM(fclose) NUVO_SYM(fread) NUVO_SYM(fwrite) NUVO_SYM(fgetc)
    NUVO_SYM(fgets) NUVO_SYM(getc) NUVO_SYM(getchar) NUVO_SYM(ungetc) NUVO_SYM(fflush) NUVO_SYM(putchar)
    NUVO_SYM(printf) NUVO_SYM(fprintf) NUVO_SYM(sprintf) NUVO_SYM(snprintf) NUVO_SYM(asprintf) NUVO_SYM(dprintf)
    NUVO_SYM(vprintf) NUVO_SYM(vfprintf) NUVO_SYM(vsprintf) NUVO_SYM(vsnprintf) NUVO_SYM(vasprintf)
    NUVO_SYM(vdprintf) NUVO_SYM(perror) NUVO_SYM(strcat) NUVO_SYM(strchr) NUVO_SYM(strrchr) NUVO_SYM(strcpy)
    NUVO_SYM(memcpy) NUVO_SYM(memmove) NUVO_SYM(memset) NUVO_SYM(strdup) NUVO_SYM(strlen)
    /* string and memory */
    NUVO_SYM(memcmp) NUVO_SYM(memchr) NUVO_SYM(strcmp) NUVO_SYM(strncmp) NUVO_SYM(strncpy) NUVO_SYM(strncat)
    NUVO_SYM(strstr) NUVO_SYM(strspn) NUVO_SYM(strcspn) NUVO_SYM(strpbrk) NUVO_SYM(strtok_r) NUVO_SYM(strnlen)
    NUVO_SYM(strndup) NUVO_SYM(strerror) NUVO_SYM(strcasecmp) NUVO_SYM(strncasecmp)
    /* conversion, sorting, output */
    NUVO_SYM(atol) NUVO_SYM(atoll) NUVO_SYM(atof) NUVO_SYM(strtoll) NUVO_SYM(strtoull) NUVO_SYM(strtod)
    NUVO_SYM(strtof) NUVO_SYM(abs) NUVO_SYM(labs) NUVO_SYM(llabs) NUVO_SYM(qsort) NUVO_SYM(bsearch)
    NUVO_SYM(puts) NUVO_SYM(fputs) NUVO_SYM(fputc) NUVO_SYM(putc) NUVO_SYM(fseek) NUVO_SYM(ftell)
    NUVO_SYM(rewind) NUVO_SYM(feof) NUVO_SYM(ferror) NUVO_SYM(sscanf) NUVO_SYM(abort)
    /* math */
    NUVO_SYM(sqrt) NUVO_SYM(pow) NUVO_SYM(exp) NUVO_SYM(log) NUVO_SYM(log10) NUVO_SYM(log2) NUVO_SYM(sin)
    NUVO_SYM(cos) NUVO_SYM(tan) NUVO_SYM(asin) NUVO_SYM(acos) NUVO_SYM(atan) NUVO_SYM(atan2) NUVO_SYM(sinh)
    NUVO_SYM(cosh) NUVO_SYM(tanh) NUVO_SYM(floor) NUVO_SYM(ceil) NUVO_SYM(round) NUVO_SYM(trunc)
    NUVO_SYM(fabs) NUVO_SYM(fmod) NUVO_SYM(hypot) NUVO_SYM(ldexp) NUVO_SYM(frexp) NUVO_SYM(modf)};

const nuvotccsymbol *nuvoTccCLibrary(size_t *count)
{
    *count = sizeof kCLibrary / sizeof *kCLibrary;
    return kCLibrary;
}
