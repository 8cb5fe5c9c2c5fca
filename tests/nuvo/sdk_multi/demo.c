/* The one function of the second SDK library. */
#include <demo/demo.h>

int32 demoAdd(int32 a, int32 b) { return a + b; }
