/* The system proxy settings of a Linux process: the proxy variables that
 * command-line network tools share, turned into the proxy and bypass lists
 * the host's proxy resolution parses (the lists other platforms read from
 * their Internet settings). No auto-detection, no configuration script. */
#ifndef TUZ_PLATFORM_PROXY_ENV_H
#define TUZ_PLATFORM_PROXY_ENV_H

/* *proxyList: "https=V" from https_proxy, "http=V" from http_proxy and a bare
 * V from all_proxy, joined with ";", or NULL when none is set. *bypassList:
 * each element "name" of no_proxy (a leading "." removed) as the two
 * patterns "name;*.name", "*" alone as "*", or NULL when unset. Each
 * variable is read in lower case first, then upper case; empty values count
 * as unset. Both lists are runtime-heap copies: they may hold credentials,
 * so the caller wipes them before freeing. False when a copy failed (the
 * memory error is current). */
bool tuzPlatformProxyEnvRead(char **proxyList, char **bypassList);

#endif
