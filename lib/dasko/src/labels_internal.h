// The fixed ASCII protocol labels. Both ends of a connection must use these
// exact bytes; each keeps its length and its place in what it is hashed with.
// The reference peer's test generator reads them from this file.
#ifndef DASKO_LABELS_INTERNAL_H
#define DASKO_LABELS_INTERNAL_H

#include <cstddef>

namespace dasko::labels {

// Cookie MAC: label || scope || hello hash || canonical address || issue time.
inline constexpr char kCookie[] = "dasko-1 retry cookie v1";
// Server ID: SHA-256(label || hello hash || cookie), first 16 bytes.
inline constexpr char kServerId[] = "dasko-1 server id:";
// Noise prologue: label || scope || HELLO payload || server ID.
inline constexpr char kPrologue[] = "dasko-1 noise prolog";
// Connectivity-check key: the first 21 bytes of the HKDF info block.
inline constexpr char kCheck[] = "dasko-1 path check v1";

inline constexpr size_t kCookieSize = sizeof kCookie - 1;
inline constexpr size_t kServerIdSize = sizeof kServerId - 1;
inline constexpr size_t kPrologueSize = sizeof kPrologue - 1;
inline constexpr size_t kCheckSize = sizeof kCheck - 1;

static_assert(kCookieSize == 23, "the cookie label is 23 bytes");
static_assert(kServerIdSize == 18, "the server-ID label is 18 bytes");
static_assert(kPrologueSize == 20, "the prologue label is 20 bytes");
static_assert(kCheckSize == 21, "the check label is 21 bytes");

} // namespace dasko::labels

#endif
