/* The transport of a host connection: what the host sends, receives and
 * closes through, whatever carries the bytes. A record holds the class and
 * the stream; the host's events reach it through the record, which is the
 * stream's data, so a class translates them from its stream's own table.
 * Every call runs on the stream's worker unless its stream's calls may run
 * anywhere (close, abort, stats). */
#ifndef NUVO_SERVE_TRANSPORT_H
#define NUVO_SERVE_TRANSPORT_H

#include <tuz/file.h>
#include <tuz/forward.h>
#include <tuz/http1.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/tls_stream.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct nuvotransport nuvotransport;

/* The host's events of a connection; a null slot is one the stream does
 * not deliver (a stream without Read keeps its bytes for waits). */
typedef struct nuvotransportevents {
    void (*Read)(nuvotransport *transport, const xnetbuf *received, void *data);
    /* The peer ended its sending. */
    void (*End)(nuvotransport *transport, void *data);
    /* Room in the send queue again (low water or drained). */
    void (*Writable)(nuvotransport *transport, void *data);
    void (*Close)(nuvotransport *transport, xnetresult result, const xerror *error, void *data);
    /* The stream is ready for data: a TLS stream's handshake finished (after
     * its listener's Accept). Plain TCP streams are ready when accepted. */
    void (*Open)(nuvotransport *transport, void *data);
} nuvotransportevents;

typedef struct nuvotransportclass {
    xnetresult (*Send)(nuvotransport *transport, const void *data, size_t size);
    xnetresult (*SendVec)(nuvotransport *transport, const xnetspan *spans, size_t count);
    /* What the stream accepts of the bytes now, in *accepted: OK when it
     * took some (all, for a transport that never splits a send), AGAIN when
     * none until the next Writable. Send and SendVec take all or fail. */
    xnetresult (*SendSome)(nuvotransport *transport, const void *data, size_t size, size_t *accepted);
    /* A range sent from the file's own handle, the file borrowed until
     * release(context, NULL, size) ran; null for a transport that must read
     * and send. Same contract as the runtime's borrowed-handle file send. */
    xnetresult (*SendFileRef)(nuvotransport *transport, xfile *file, uint64_t offset, size_t size,
                              xnetreleaseproc release, ptr context);
    /* The receive chain; bytes stay in it until consumed. */
    xnetbuf *(*Buffer)(nuvotransport *transport);
    void (*Consume)(nuvotransport *transport, size_t size);
    /* A request head from the front of the receive chain, nothing consumed;
     * the views point into the chain's first block. */
    rimo1status (*ParseRequest)(nuvotransport *transport, rimo1head *head, const rimo1limits *limits,
                                rimo1errorinfo *error);
    /* The connection waits with bytes unconsumed: Read comes again when more
     * arrive. False when the stream cannot keep them and read on. */
    bool (*ReadMore)(nuvotransport *transport);
    /* Installs events and data together; the record becomes the stream's data. */
    bool (*SetEvents)(nuvotransport *transport, const nuvotransportevents *events, void *data);
    /* The data of the events in place; the record becomes the stream's data. */
    bool (*SetData)(nuvotransport *transport, void *data);
    void (*Ref)(nuvotransport *transport);
    void (*Destroy)(nuvotransport *transport);
    bool (*Close)(nuvotransport *transport);
    bool (*Abort)(nuvotransport *transport);
    bool (*ShutdownWrite)(nuvotransport *transport);
    size_t (*Writable)(const nuvotransport *transport);
    bool (*Stats)(const nuvotransport *transport, xnetstreamstats *stats);
    /* The streams an application's entry points see. */
    void (*Expose)(const nuvotransport *transport, xnetstream **tcp, xtlsstream **tls);
} nuvotransportclass;

struct nuvotransport {
    const nuvotransportclass *Class; /* null: no stream attached */
    void *Stream;
    const nuvotransportevents *Events;
    void *Data;
};

inline bool nuvoTransportAttached(const nuvotransport *t) { return t->Class != nullptr; }
inline xnetresult nuvoTransportSend(nuvotransport *t, const void *data, size_t size)
{
    return t->Class->Send(t, data, size);
}
inline xnetresult nuvoTransportSendVec(nuvotransport *t, const xnetspan *spans, size_t count)
{
    return t->Class->SendVec(t, spans, count);
}
inline xnetresult nuvoTransportSendSome(nuvotransport *t, const void *data, size_t size, size_t *accepted)
{
    return t->Class->SendSome(t, data, size, accepted);
}
inline xnetbuf *nuvoTransportBuffer(nuvotransport *t) { return t->Class->Buffer(t); }
inline void nuvoTransportConsume(nuvotransport *t, size_t size) { t->Class->Consume(t, size); }
inline rimo1status nuvoTransportParseRequest(nuvotransport *t, rimo1head *head, const rimo1limits *limits,
                                             rimo1errorinfo *error)
{
    return t->Class->ParseRequest(t, head, limits, error);
}
inline bool nuvoTransportReadMore(nuvotransport *t) { return t->Class->ReadMore(t); }
inline bool nuvoTransportSetEvents(nuvotransport *t, const nuvotransportevents *events, void *data)
{
    return t->Class->SetEvents(t, events, data);
}
inline bool nuvoTransportSetData(nuvotransport *t, void *data) { return t->Class->SetData(t, data); }
inline void nuvoTransportRef(nuvotransport *t) { t->Class->Ref(t); }
inline void nuvoTransportDestroy(nuvotransport *t) { t->Class->Destroy(t); }
inline bool nuvoTransportClose(nuvotransport *t) { return t->Class->Close(t); }
inline bool nuvoTransportAbort(nuvotransport *t) { return t->Class->Abort(t); }
inline bool nuvoTransportShutdownWrite(nuvotransport *t) { return t->Class->ShutdownWrite(t); }
inline size_t nuvoTransportWritable(const nuvotransport *t) { return t->Class->Writable(t); }
inline bool nuvoTransportStats(const nuvotransport *t, xnetstreamstats *stats) { return t->Class->Stats(t, stats); }
inline void nuvoTransportExpose(const nuvotransport *t, xnetstream **tcp, xtlsstream **tls)
{
    t->Class->Expose(t, tcp, tls);
}

/* ---- plain TCP ---- */

/* A record for an accepted stream, its events those it was listened with;
 * nothing is asked of the stream until SetData. */
void nuvoTransportTcpInit(nuvotransport *t, xnetstream *stream, const nuvotransportevents *events);
/* Listens with the host's events for every accepted stream. */
xnetlistener *nuvoTransportTcpListen(xnetengine *engine, const xnetlistenconfig *config,
                                     const xnetlistenerevents *listenerEvents, const nuvotransportevents *events,
                                     ptr data);
/* Whether TCP connections accepted from now on send files from the kernel
 * (the default) or read and send them like a transport that cannot. */
void nuvoTransportTcpSetZeroCopy(bool on);

/* ---- TLS ---- */

/* A record for a stream a TLS listener published, its events those given;
 * nothing is asked of the stream until SetData, which installs them (from
 * the listener's Accept, before the stream's Open). */
void nuvoTransportTlsInit(nuvotransport *t, xtlsstream *stream, const nuvotransportevents *events);
/* A TLS listener whose streams come without events: the accept installs
 * them with the transport record as their data. */
xtlslistener *nuvoTransportTlsListen(xnetengine *engine, const xtlslistenerconfig *config,
                                     const xtlslistenerevents *listenerEvents, ptr data);

/* ---- files ---- */

/* An open file shared by counted holders (a cache, a sender, every range it
 * queued); the last release closes it. Holders read it only at offsets. */
typedef struct nuvofileshare nuvofileshare;

/* Takes the file whatever the result: null when out of memory (the file is
 * closed then). One reference for the caller. */
nuvofileshare *nuvoFileShareCreate(xfile *file);
void nuvoFileShareRetain(nuvofileshare *share);
void nuvoFileShareRelease(nuvofileshare *share);
xfile *nuvoFileShareFile(const nuvofileshare *share);

/* A file being sent: from its own handle where the transport and the file
 * allow, read into a buffer and sent otherwise. */
typedef struct nuvofilesource {
    xfile *File;
    /* Owns File or a reference on it, shared with every queued range. */
    nuvofileshare *Share;
    bool Kernel; /* ranges go from the file's handle */
    uint64_t Offset;
    uint64_t Remaining;
    uint8_t *Buffer;
    size_t Buffered;
    size_t BufferedAt;
} nuvofilesource;

/* Takes the file whatever the result: false when the state could not be
 * allocated (the file is closed then). */
bool nuvoFileSourceBegin(const nuvotransport *t, nuvofilesource *source, xfile *file, uint64_t size);
/* Sends size bytes of a shared file from its start, taking a reference of
 * its own; the copy path reads at offsets, so holders never race on a file
 * position. */
void nuvoFileSourceBeginShared(const nuvotransport *t, nuvofilesource *source, nuvofileshare *share, uint64_t size);
/* Queues up to room bytes of what remains: the bytes in *sent, AGAIN when
 * the stream took nothing now, a failure otherwise. */
xnetresult nuvoFileSourceSend(nuvotransport *t, nuvofilesource *source, size_t room, size_t *sent);
/* The read-and-send path through the transport's Send, for any transport. */
xnetresult nuvoFileSourceSendCopy(nuvotransport *t, nuvofilesource *source, size_t room, size_t *sent);
/* Drops the sender's hold on the file (queued ranges keep theirs) and the
 * buffer; the source is empty after. */
void nuvoFileSourceEnd(nuvofilesource *source);
}

#endif
