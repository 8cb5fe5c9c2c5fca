/* dasko: encrypted reliable UDP between peers. This umbrella includes every
 * module header; each module also has its own header and switch
 * (DASKO_FEATURE_RUDP_...), and with DASKO_FEATURE_SELECT defined only the
 * switched-on modules are declared. DASKO_MODULE_ALL says that every module
 * is there (the application compiler defines it too). */
#ifndef DASKO_H
#define DASKO_H

#if !defined(DASKO_FEATURE_SELECT) && !defined(DASKO_MODULE_ALL)
#define DASKO_MODULE_ALL 1
#endif

#include <dasko/wire.h>
#include <dasko/ack.h>
#include <dasko/crypto.h>
#include <dasko/noise.h>
#include <dasko/handshake.h>
#include <dasko/sent.h>
#include <dasko/congestion.h>
#include <dasko/transmit.h>
#include <dasko/datagram.h>
#include <dasko/receive.h>
#include <dasko/message.h>
#include <dasko/session.h>
#include <dasko/endpoint.h>
#include <dasko/endpoint_future.h>
#include <dasko/stun.h>
#include <dasko/discovery.h>
#include <dasko/punch.h>

#endif
