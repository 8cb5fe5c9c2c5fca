/* The compiler's convenience header, served by the host in place of its
 * own: the standard headers of what the host links, so that a function
 * declared here can also be called (the dynamic loader is not reachable). */
#ifndef _TCCLIB_H
#define _TCCLIB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#endif
