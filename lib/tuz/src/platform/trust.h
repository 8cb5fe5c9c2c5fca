/* Where the system keeps its trusted root certificates: Debian's CA bundle,
 * and the directory whose *.pem files stand in for it where the bundle was
 * never generated. The X.509 trust store reads them through the files
 * module. */
#ifndef TUZ_PLATFORM_TRUST_H
#define TUZ_PLATFORM_TRUST_H

#define TUZ_PLATFORM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#define TUZ_PLATFORM_CA_DIRECTORY "/etc/ssl/certs"

#endif
