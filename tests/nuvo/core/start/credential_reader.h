#ifndef NUVO_TESTS_CREDENTIAL_READER_H
#define NUVO_TESTS_CREDENTIAL_READER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the envelope opens under the key and scope; plain holds at least
 * size - 32 bytes. */
int credentialReaderOpen(const unsigned char key[32], const char *scope, const unsigned char *envelope, size_t size,
                         unsigned char *plain, size_t *plainSize);

#ifdef __cplusplus
}
#endif

#endif
