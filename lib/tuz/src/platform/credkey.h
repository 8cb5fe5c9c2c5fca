/* The per-user key behind the host's credential sealing: 32 bytes in
 * $XDG_DATA_HOME/nuvo/credential.key, else $HOME/.local/share/nuvo/
 * credential.key. Only a regular file of the effective user, with no group
 * or other permission bit and exactly 32 bytes, is taken; anything else is
 * refused and left as it is. */
#ifndef TUZ_PLATFORM_CREDKEY_H
#define TUZ_PLATFORM_CREDKEY_H

#include <cstddef>
#include <cstdint>

constexpr size_t kTuzCredentialKeySize = 32;

/* Reads the key; when there is none and create is set, makes one from the
 * kernel's random bytes (directory 0700, file 0600). Processes creating it at
 * once publish one key: each writes a private file and links it without
 * replacing, and the losers read the winner's. The key is wiped on failure. */
bool tuzPlatformCredentialKeyLoad(uint8_t *key, bool create);
/* Whether the key file is usable, or absent with a directory to create it in
 * that the effective user may write. Creates nothing. */
bool tuzPlatformCredentialKeyUsable();

#endif
