/* Record types that the headers of more than one library name: each is
 * declared here once, since C99 refuses a second typedef of a name. A
 * header that defines one of them includes this and defines the struct. */
#ifndef TUZ_FORWARD_H
#define TUZ_FORWARD_H

/* HTTP/1 messages (tuz/http1.h). */
typedef struct rimo1head rimo1head;
typedef struct rimo1body rimo1body;

/* The TLS and WebSocket streams of the protocol layers. */
typedef struct xtlsstream xtlsstream;
typedef struct xwsstream xwsstream;

#endif
