/* The one function of the second SDK library. */
#include <demo/demo.h>

int32 nuvoDemoAdd(int32 a, int32 b) { return a + b; }
