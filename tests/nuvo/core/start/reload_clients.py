#!/usr/bin/env python3
"""The site and the clients of the reload end-to-end test.

setup DIR WEB CTL ECHO [SHUTDOWN]  writes nuvo.json (shutdown_timeout SHUTDOWN ms, default
                      60000), ctl.c, job.c, echo.c, web.c (v1) and web_extra.h
run DIR WEB CTL ECHO AUTO  the reload checks against the running nuvo (below)
block DIR WEB CTL ECHO LATCH  web.c whose ServiceInit waits on the caller's latch
                      listening on port LATCH (see Latch); submits its reload
queue CTL             two queued reloads the ctl script reports at shutdown;
                      prints their ids
cancelled CTL ID      returns once shutdown cancelled queued reload ID
reach DIR WEB CTL ECHO  after reloads, the old generation's keep-alive connections end: an
                      idle one after the grace period, one asked right after the
                      publication with the old answer and "Connection: close"; a
                      retired tcp connection stays under its idle timeout
prepare DIR WEB CTL   reloads superseded while they prepare (held by the ctl
                      script's hold); leaves a reload all held, two queued behind it
release CTL ID        once shutdown cancelled queued reload ID, releases the held one
Prints OK on success, else the failures, and exits 1."""
import fcntl
import http.client
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

FAILURES = []
# The tcp echo server's port (from the command line).
ECHO_PORT = [0]
# nuvo.json's shutdown_timeout: long, since tests hold the reload worker
# across shutdown on purpose.
SHUTDOWN = [60000]


def check(condition, text):
    if not condition:
        FAILURES.append(text)
    return condition


CTL_C = r'''#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>

static NUVO_ReloadId queued[2], tracked;

/* The hold: a provider mounted over nuvo.json in the process namespace,
 * where the reload worker reads it first. Each armed open counts itself
 * entered and waits for its release, then misses, so the file still comes
 * from disk: a reload held while it prepares. Mounted from a thread of our
 * own, which sees the process namespace rather than the script's. */
static struct {
    xmutex Mutex;
    xcond Cond;
    unsigned Armed, Entered, Released;
    xvfsmount *Mount;
} hold;

static bool waitHold(const unsigned *count, unsigned target)
{
    while (*count < target)
        if (tuzCondWaitFor(&hold.Cond, &hold.Mutex, 30000) != XWAIT_OK)
            return false;
    return true;
}

static xvfslookup holdOpen(ptr context, xvfscase caseMode, xstrview relative, const xfileoptions *options,
                           xvfsfile_v1 *file)
{
    tuzMutexLock(&hold.Mutex);
    if (hold.Armed > 0) {
        --hold.Armed;
        unsigned ticket = ++hold.Entered;
        tuzCondBroadcast(&hold.Cond);
        waitHold(&hold.Released, ticket);
    }
    tuzMutexUnlock(&hold.Mutex);
    return XVFS_LOOKUP_MISS;
}

static const xvfsprovider_v1 holdProvider = {sizeof(xvfsprovider_v1), TUZ_VFS_PROVIDER_VERSION, 0, 0, 0, holdOpen};

static int32_t holdMount(ptr data)
{
    hold.Mount = tuzVfsMount(nuvoApplicationVfs(), "/app/nuvo.json", 0, XVFS_CASE_ASCII_INSENSITIVE,
                             &holdProvider, 0, 0);
    return 0;
}

static NUVO_ReloadId number(const char *text)
{
    NUVO_ReloadId n = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        n = n * 10 + (NUVO_ReloadId)(*text - '0');
    return n;
}

static bool prefix(xstrview t, const char *p)
{
    size_t i = 0;
    for (; p[i]; ++i)
        if (i >= t.Size || t.Data[i] != p[i])
            return false;
    return true;
}

static void answer(NUVO_HttpReq *req, const char *body)
{
    char head[128];
    size_t size = strlen(body);
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n%s\r\n", (unsigned)size,
                     req->head->Flags & RIMO1_KEEP_ALIVE ? "" : "Connection: close\r\n");
    tuzNetStreamSend(req->tcp, head, n);
    tuzNetStreamSend(req->tcp, body, size);
}

static void query(NUVO_ReloadId id, char *out, size_t size)
{
    NUVO_ReloadResult r;
    if (!nuvoReloadQuery(id, &r))
        snprintf(out, size, "none");
    else
        snprintf(out, size, "%d %llu %s|%s", r.State, (unsigned long long)r.Revision, r.Target, r.Message);
}

NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    char arg[200], body[2048];
    xstrview t = req->head->Target;
    size_t skip = 0;
    const char *routes[] = {"/all",   "/server/", "/host/",    "/query/",   "/flood",   "/churn",
                            "/queue", "/mark/",   "/arm/",     "/entered/", "/release", "/track/"};
    int route = -1;
    for (int i = 0; i < 12 && route < 0; ++i)
        if (prefix(t, routes[i])) {
            route = i;
            skip = strlen(routes[i]);
        }
    if (route < 0 || t.Size - skip >= sizeof arg)
        return NUVO_FALLBACK;
    memcpy(arg, t.Data + skip, t.Size - skip);
    arg[t.Size - skip] = 0;
    body[0] = 0;
    if (route == 0) {
        snprintf(body, sizeof body, "%llu", (unsigned long long)nuvoReloadAllSubmit());
    } else if (route == 1) {
        snprintf(body, sizeof body, "%llu", (unsigned long long)nuvoReloadServerSubmit(arg));
    } else if (route == 2) {
        char *slash = strchr(arg, '/');
        NUVO_ReloadId id = 0;
        if (slash) {
            *slash = 0;
            NUVO_ServerInfo *s = nuvoServerFind(arg);
            NUVO_HostInfo *h = s ? nuvoHostFind(s, slash + 1) : 0;
            id = h ? nuvoReloadHostSubmit(h) : 0;
            nuvoServerRelease(s);
        }
        snprintf(body, sizeof body, "%llu", (unsigned long long)id);
    } else if (route == 3) {
        query(number(arg), body, sizeof body);
    } else if (route == 4) {
        /* 65 servers: the last one finds the queue full; s3 again supersedes. */
        NUVO_ReloadId first = 0, last = 0, again, id;
        unsigned accepted = 0;
        for (int i = 0; i < 65; ++i) {
            char name[16];
            snprintf(name, sizeof name, "s%d", i);
            id = nuvoReloadServerSubmit(name);
            if (i == 0)
                first = id;
            accepted += id != 0;
            last = id;
        }
        again = nuvoReloadServerSubmit("s3");
        char s3[300];
        query(first + 3, s3, sizeof s3);
        snprintf(body, sizeof body, "%llu %u %llu %llu %s", (unsigned long long)first, accepted,
                 (unsigned long long)last, (unsigned long long)again, s3);
    } else if (route == 5) {
        /* 300 submissions for one name: each supersedes the one before. */
        NUVO_ReloadId first = nuvoReloadServerSubmit("zz"), last = first;
        for (int i = 1; i < 300; ++i)
            last = nuvoReloadServerSubmit("zz");
        NUVO_ReloadResult r;
        char recent[300];
        query(last - 255, recent, sizeof recent);
        snprintf(body, sizeof body, "%llu %llu %d %d %d|%s", (unsigned long long)first, (unsigned long long)last,
                 nuvoReloadQuery(0, &r), nuvoReloadQuery(first, &r), nuvoReloadQuery(last, 0), recent);
    } else if (route == 6) {
        queued[0] = nuvoReloadServerSubmit("q1");
        queued[1] = nuvoReloadServerSubmit("q2");
        snprintf(body, sizeof body, "%llu %llu", (unsigned long long)queued[0], (unsigned long long)queued[1]);
    } else if (route == 8) {
        /* Arms that many holds, mounting the hold the first time. */
        if (!hold.Mount) {
            tuzMutexInit(&hold.Mutex);
            tuzCondInit(&hold.Cond);
            xthread *t = tuzThreadCreate(holdMount, 0, 0);
            if (t) {
                tuzThreadWait(t);
                tuzThreadRelease(t);
            }
        }
        tuzMutexLock(&hold.Mutex);
        hold.Armed += (unsigned)number(arg);
        tuzMutexUnlock(&hold.Mutex);
        snprintf(body, sizeof body, "%s", hold.Mount ? "armed" : "mount failed");
    } else if (route == 9 || route == 10) {
        /* Waits until the n-th held open entered; or releases the oldest. */
        tuzMutexLock(&hold.Mutex);
        if (route == 9) {
            snprintf(body, sizeof body, "%s", waitHold(&hold.Entered, (unsigned)number(arg)) ? "entered" : "timeout");
        } else {
            ++hold.Released;
            tuzCondBroadcast(&hold.Cond);
            snprintf(body, sizeof body, "released");
        }
        tuzMutexUnlock(&hold.Mutex);
    } else if (route == 11) {
        tracked = number(arg);
        snprintf(body, sizeof body, "tracked");
    } else {
        printf("[ctl] mark %s\n", arg);
        snprintf(body, sizeof body, "marked");
    }
    answer(req, body);
    return NUVO_OK;
}

void ServiceUnit(NUVO_HostInfo *host)
{
    char text[300];
    for (int i = 0; i < 2; ++i)
        if (queued[i]) {
            query(queued[i], text, sizeof text);
            printf("[ctl] queued %d: %s\n", i, text);
        }
    if (tracked) {
        query(tracked, text, sizeof text);
        printf("[ctl] tracked %llu: %s\n", (unsigned long long)tracked, text);
    }
    if (queued[0])
        printf("[ctl] late submit %llu\n", (unsigned long long)nuvoReloadAllSubmit());
    if (hold.Mount) {
        tuzVfsUnmount(hold.Mount);
        tuzVfsMountDestroy(hold.Mount);
        tuzCondUnit(&hold.Cond);
        tuzMutexUnit(&hold.Mutex);
    }
}
'''

JOB_C = r'''#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
void ServiceInit(NUVO_HostInfo *host)
{
    printf("[job] early submit %llu\n", (unsigned long long)nuvoReloadAllSubmit());
}
'''

ECHO_C = r'''#include <nuvobase.h>
#include <tcclib.h>
void EventOpen(NUVO_HostInfo *host, NUVO_StreamConn *conn) { tuzNetStreamSend(conn->tcp, "hi\n", 3); }
void EventData(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetbuf *received)
{
    char chunk[256];
    size_t n;
    while ((n = tuzNetStreamRead(conn->tcp, chunk, sizeof chunk)) > 0)
        tuzNetStreamSend(conn->tcp, chunk, n);
}
'''

WEB_C = r'''#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
#include "web_extra.h"
#define VERSION "@VERSION@"
static xatomic32 served = TUZ_ATOMIC32_INIT(0);
static xatomic32 timerRan = TUZ_ATOMIC32_INIT(0);
static long long inherited = -1;

static void ran(void *data)
{
    tuzAtomic32Store(&timerRan, 1, XMEMORY_RELAXED);
    printf("[web] timer ran %s\n", VERSION);
}

void ServiceInit(NUVO_HostInfo *host)
{
    xvalue *v = nuvoSwapTake(host);
    int64 n;
    if (v && tuzValueGetInt(v, &n))
        inherited = n;
    tuzValueRelease(v);
    if (nuvoSwapTake(host))
        printf("[web] second take not null\n");
    printf("[web] init %s inherited %lld\n", VERSION, inherited);
    @BLOCK@
}

bool ServiceSwap(NUVO_HostInfo *old, xvalue **out)
{
    *out = tuzValueInt(tuzAtomic32Load(&served, XMEMORY_RELAXED));
    return @SWAP@;
}

void ServiceUnit(NUVO_HostInfo *host)
{
    printf("[web] unit %s served %u\n", VERSION, (unsigned)tuzAtomic32Load(&served, XMEMORY_RELAXED));
}

NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    char body[128], head[128];
    unsigned count = tuzAtomic32FetchAdd(&served, 1, XMEMORY_RELAXED) + 1;
    int size = snprintf(body, sizeof body, "%s served=%u inherited=%lld timer=%d extra=%s", VERSION, count,
                        inherited, (int)tuzAtomic32Load(&timerRan, XMEMORY_RELAXED), EXTRA);
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n", size,
                     req->head->Flags & RIMO1_KEEP_ALIVE ? "" : "Connection: close\r\n");
    tuzNetStreamSend(req->tcp, head, n);
    tuzNetStreamSend(req->tcp, body, size);
    return NUVO_OK;
}
'''

# The candidate's ServiceInit of the slow hand-over: a timer due at once,
# then a wait on the latch at port @LATCH@ (see Latch). It runs on the
# reload worker, where blocking is allowed; every wait is bounded.
BLOCK = r'''nuvoTimerAfter(host, 1, ran, NULL);
    xnetaddr latch;
    xnetstream *s = tuzNetAddrParse(&latch, "127.0.0.1", @LATCH@)
                        ? tuzNetStreamConnect(host->Server->Engine, &latch, 0, NULL, NULL, NULL)
                        : NULL;
    if (s && tuzNetStreamSend(s, "e", 1) == XNET_RESULT_OK)
        tuzNetBytesDestroy(tuzNetStreamRecv(s, 1, 30000, NULL));
    if (s) {
        tuzNetStreamClose(s);
        tuzNetStreamDestroy(s);
    }
    printf("[web] init released %s\n", VERSION);'''


class Latch:
    """The event latch of a slow candidate: its ServiceInit dials this
    listener and sends one byte once it waits, then waits for one byte back
    or the close, so a driver that ends never leaves it hanging."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def entered(self):
        try:
            self.conn = self.listener.accept()[0]
            self.conn.settimeout(30)
            return self.conn.recv(1) == b"e"
        except OSError:
            return False

    def release(self):
        if self.conn:
            self.conn.sendall(b"g")
            self.conn.close()
        self.listener.close()


try:
    PORT_CLAIMS = open("/tmp/nuvo-test-ports.lock", "a+")
except OSError:
    PORT_CLAIMS = None  # as the C++ helper: without the file, ports go unclaimed


def claim_port(port):
    """Locks the port's byte of the file the host's tests share, so that no
    test running beside this one takes the port before its server binds it;
    the lock lasts as long as this process."""
    if PORT_CLAIMS is None:
        return True
    try:
        fcntl.lockf(PORT_CLAIMS, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return True
    except OSError:
        return False


def free_port():
    """A loopback port no socket holds, below the ephemeral range that the
    outgoing connections of tests running beside this one draw from."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(200):
        port = random.randrange(10000, max(low, 11001))
        if not claim_port(port):
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass
    raise RuntimeError("no free loopback port below the ephemeral range")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def web_source(version, latch=0, swap="true"):
    """web.c; with a latch port its ServiceInit waits on that latch."""
    text = WEB_C.replace("@VERSION@", version).replace("@SWAP@", swap)
    return text.replace("@BLOCK@", BLOCK.replace("@LATCH@", str(latch)) if latch else "")


def config(web, ctl, **change):
    web_server = {"class": "app", "name": "web", "ip": "127.0.0.1", "port": web, "devfile": "web.c",
                  "hosts": [{"name": "other", "host": "other.example"}]}
    web_server.update(change.pop("web_fields", {}))
    services = [
        {"class": "custom", "name": "job", "devfile": "job.c", "note": change.pop("job_note", "one")},
        web_server,
        {"class": "http", "name": "ctl", "ip": "127.0.0.1", "port": ctl, "devfile": "ctl.c"},
        {"class": "app", "name": "auto", "port": 0, "path": "."},
        {"class": "tcp", "name": "echo", "ip": "127.0.0.1", "port": ECHO_PORT[0], "devfile": "echo.c",
         **change.pop("echo_fields", {})},
    ]
    services += change.pop("extra", [])
    if change.pop("drop_job", False):
        services = services[1:]
    return json.dumps({"engine": {"workers": change.pop("workers", 1)}, "shutdown_timeout": SHUTDOWN[0],
                       "services": services})


def setup(d, web, ctl):
    write(os.path.join(d, "ctl.c"), CTL_C)
    write(os.path.join(d, "job.c"), JOB_C)
    write(os.path.join(d, "echo.c"), ECHO_C)
    write(os.path.join(d, "web.c"), web_source("v1"))
    write(os.path.join(d, "web_extra.h"), '#define EXTRA "a"\n')
    write(os.path.join(d, "nuvo.json"), config(web, ctl))
    write(os.path.join(d, "index.html"), "auto page\n")


class Ctl:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def get(self, path):
        # Once a reload replaced the ctl server, its old generation closes an
        # idle keep-alive connection: asked again on a fresh one, as clients do.
        for attempt in (0, 1):
            try:
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                return r.read().decode()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.conn.close()
                if attempt:
                    raise

    def submit(self, path):
        return int(self.get(path))

    def query(self, rid):
        text = self.get("/query/%d" % rid)
        if text == "none":
            return None
        m = re.match(r"(\d+) (\d+) ([^|]*)\|(.*)", text, re.S)
        return int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)

    def wait(self, rid):
        """The final status of a reload (polled: the worker runs apart)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            q = self.query(rid)
            if q and q[0] >= 3:
                return q
            time.sleep(0.01)
        return None

    def reload(self, path):
        rid = self.submit(path)
        return rid, self.wait(rid) if rid else None


def get(port, path="/", conn=None, host=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path, headers={"Host": host} if host else {})
    r = c.getresponse()
    body = r.read().decode()
    if conn is None:
        c.close()
    return r.status, body


def inode(port):
    out = subprocess.run(["ss", "-ltneH", "sport = :%d" % port], capture_output=True, text=True).stdout
    m = re.search(r"ino:(\d+)", out)
    return m.group(1) if m else None


SUCCEEDED, FAILED, SUPERSEDED = 3, 4, 5


def run(d, web, ctl, auto):
    ctl_client = Ctl(ctl)
    web_ino, auto_ino = inode(web), inode(auto)
    check(web_ino and auto_ino, "no listener inode")
    check(ctl_client.get("/mark/start") == "marked", "mark")

    # A keep-alive client of v1 stays on v1 across the reload; new ones get
    # v2, which inherited v1's count through ServiceSwap.
    held = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
    for _ in range(3):
        status, body = get(web, conn=held)
    check(body.startswith("v1 served=3 inherited=-1"), "v1 answer: " + body)
    write(os.path.join(d, "web.c"), web_source("v2"))
    rid, result = ctl_client.reload("/server/web")
    check(rid == 1, "first id %d" % rid)
    check(result and result[0] == SUCCEEDED and result[2] == "server:web" and result[3] == "active",
          "server reload: %r" % (result,))
    # It is still answered by v1, but told that the connection ends.
    held.request("GET", "/")
    response = held.getresponse()
    check(response.read().decode().startswith("v1 served=4"), "held connection left v1")
    check(response.getheader("Connection") == "close", "v1's answer after the reload kept the connection")
    body = get(web)[1]
    check(body.startswith("v2 served=1 inherited=3"), "new connection: " + body)
    check(inode(web) == web_ino, "web listener changed")
    ctl_client.get("/mark/closing-v1")
    held.close()

    # Unchanged files give the same revision; a changed file another one.
    first = ctl_client.reload("/server/web")[1]
    second = ctl_client.reload("/host/web/default")[1]
    check(first and second and first[0] == second[0] == SUCCEEDED, "unchanged reloads: %r %r" % (first, second))
    check(first and second and first[1] == second[1] and second[2] == "host:web/default", "revisions differ")
    # A header the script includes is part of the snapshot and the revision.
    write(os.path.join(d, "web_extra.h"), '#define EXTRA "b"\n')
    header = ctl_client.reload("/server/web")[1]
    check(header and header[0] == SUCCEEDED and header[1] != second[1], "changed header, same revision")
    check(get(web)[1].endswith("extra=b"), "the new header was not compiled in")
    write(os.path.join(d, "web.c"), web_source("v3", swap="false"))
    third = ctl_client.reload("/server/web")[1]
    check(third and third[0] == SUCCEEDED and third[1] != first[1], "changed file, same revision")

    # Reload all: the custom server is kept, the others are handed their
    # listeners (the auto port and the tcp server included). v3 refuses its
    # ServiceSwap. A tcp client connected before stays connected.
    echo_ino = inode(ECHO_PORT[0])
    stream = socket.create_connection(("127.0.0.1", ECHO_PORT[0]), timeout=10)
    check(stream.recv(3) == b"hi\n", "tcp greeting")
    rid, result = ctl_client.reload("/all")
    stream.sendall(b"still")
    check(stream.recv(5) == b"still", "held tcp connection lost")
    stream.close()
    with socket.create_connection(("127.0.0.1", ECHO_PORT[0]), timeout=10) as fresh:
        check(fresh.recv(3) == b"hi\n", "new tcp connection after reload all")
    check(inode(ECHO_PORT[0]) == echo_ino, "tcp listener changed")
    check(result and result[0] == SUCCEEDED and result[2] == "all", "reload all: %r" % (result,))
    body = get(web)[1]
    check(body.startswith("v3 served=1 inherited=-1"), "a refused ServiceSwap handed something over: " + body)
    check(inode(web) == web_ino and inode(auto) == auto_ino, "listener changed by reload all")
    check(get(auto, "/index.html")[1] == "auto page\n", "auto port lost")

    # Every failure leaves the running servers as they were: a held
    # connection and new ones are still answered by v3.
    held = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
    get(web, conn=held)
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    taken = blocker.getsockname()[1]
    good = config(web, ctl)
    broken_c = web_source("v4").replace("return NUVO_OK;", "return NUVO_OK")
    cases = [
        ("/server/web", None, broken_c, "host 'default' script compile failed"),
        ("/server/web", config(web, ctl, web_fields={"backlog": 7}), None, "same endpoint changed immutable listener field"),
        ("/all", config(web, ctl, workers=2), None, "engine.workers changed; restart required"),
        ("/server/web", good[:-3], None, "parse '"),
        ("/all", config(web, ctl, extra=[{"class": "custom", "name": "more"}]), None,
         "custom server topology/config changed; restart required"),
        ("/all", config(web, ctl, job_note="two"), None, "custom server topology/config changed; restart required"),
        ("/all", config(web, ctl, drop_job=True), None, "removing custom server requires restart"),
        ("/all", config(web, ctl, extra=[{"class": "ws", "name": "sock", "port": taken + 1, "devfile": "web.c"}]),
         None, "ws host 'default' requires script exporting WsText/WsBinary"),
        ("/all", config(web, ctl, extra=[{"class": "http", "name": "busy", "ip": "127.0.0.1", "port": taken}]),
         None, "http server 'busy' listen failed"),
        ("/all", config(web, ctl, extra=[{"class": "http", "name": "tls", "ip": "127.0.0.1", "port": taken + 2,
                                          "tls": True, "port_tls": taken + 3}]),
         None, "https server 'tls' has no usable tls identity"),
        ("/server/ctl", config(web, ctl).replace('"ctl"', '"gone"'), None, "server no longer exists; use reload-all"),
        ("/host/web/other", config(web, ctl, web_fields={"hosts": []}), None,
         "target host no longer exists in desired config"),
        ("/server/job", None, None, "server class cannot reload online"),
        ("/server/nothing", None, None, "server not found"),
    ]
    for path, json_text, source, expected in cases:
        if json_text is not None:
            write(os.path.join(d, "nuvo.json"), json_text)
        if source is not None:
            write(os.path.join(d, "web.c"), source)
        rid, result = ctl_client.reload(path)
        check(result and result[0] == FAILED and result[3].startswith(expected),
              "%s expected %r: %r" % (path, expected, result))
        write(os.path.join(d, "nuvo.json"), good)
        write(os.path.join(d, "web.c"), web_source("v3", swap="false"))
        check(get(web, conn=held)[1].startswith("v3 "), "held connection after failure %r" % expected)
        check(get(web)[1].startswith("v3 "), "new connection after failure %r" % expected)
        check(inode(web) == web_ino, "listener changed by failure %r" % expected)
    blocker.close()
    held.close()

    # Moving to another port succeeds; moving back too.
    moved = free_port()
    write(os.path.join(d, "nuvo.json"), config(web, ctl, web_fields={"port": moved}))
    check(ctl_client.reload("/server/web")[1][0] == SUCCEEDED, "moving the port failed")
    check(get(moved)[1].startswith("v3 "), "moved server not answering")
    write(os.path.join(d, "nuvo.json"), good)
    check(ctl_client.reload("/server/web")[1][0] == SUCCEEDED, "moving back failed")
    web_ino = inode(web)

    # curl in a loop through 20 reloads: no refused connection, no 5xx. Each
    # reload waits for one more answer, so the load spans all of them however
    # fast a reload is.
    stop = threading.Event()
    outcomes = []
    answered = threading.Condition()

    def load():
        while not stop.is_set():
            p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "http://127.0.0.1:%d/" % web], capture_output=True, text=True)
            with answered:
                outcomes.append((p.returncode, p.stdout))
                answered.notify_all()

    loader = threading.Thread(target=load)
    loader.start()
    for i in range(20):
        with answered:
            check(answered.wait_for(lambda: len(outcomes) > i, timeout=60), "no answer before reload %d" % i)
        write(os.path.join(d, "web.c"), web_source("r%d" % i))
        result = ctl_client.reload("/server/web" if i % 2 else "/all")[1]
        check(result and result[0] == SUCCEEDED, "reload %d under load: %r" % (i, result))
    stop.set()
    loader.join()
    bad = [o for o in outcomes if o != (0, "200")]
    check(len(outcomes) >= 20 and not bad, "curl under reloads: %d runs, failures %r" % (len(outcomes), bad[:5]))
    check(inode(web) == web_ino, "listener changed under load")

    # A slow hand-over whose candidate started a timer: the old generation
    # keeps answering on the only engine worker meanwhile, and the timer
    # runs only after publication.
    latch = Latch()
    write(os.path.join(d, "web.c"), web_source("slow", latch.port))
    rid = ctl_client.submit("/server/web")
    check(latch.entered(), "slow ServiceInit never ran")
    for _ in range(5):
        check(get(web)[1].startswith("r19 "), "old generation not answering during the hand-over")
    check(ctl_client.query(rid)[0] == 2, "reload no longer preparing")

    # Meanwhile: the queue's limit, supersession, ids and the ring.
    first, accepted, last, again, s3 = ctl_client.get("/flood").split(" ", 4)
    check(accepted == "64" and last == "0" and int(again) == int(first) + 64,
          "flood: %s %s %s %s" % (first, accepted, last, again))
    check(s3.startswith("5 0 server:s3|superseded by newer desired state"), "s3 not superseded: " + s3)
    rid_all = ctl_client.submit("/all")
    q = ctl_client.query(int(first))
    check(q and q[0] == SUPERSEDED and q[3] == "superseded by newer desired state", "all did not supersede %r" % (q,))
    churn = ctl_client.get("/churn")
    m = re.match(r"(\d+) (\d+) (\d) (\d) (\d)\|(.*)", churn)
    # Ids skip the ring positions of requests still pending.
    check(m and int(m.group(2)) >= int(m.group(1)) + 299 and m.group(3, 4, 5) == ("0", "0", "0"),
          "churn: " + churn)
    check(ctl_client.query(rid)[0] == 2 and ctl_client.query(rid_all)[0] == 1, "pending records overwritten")
    check(m and m.group(6).startswith("5 0 server:zz|superseded"), "ring record: " + churn)
    # The hand-over had begun: the reload all queues behind it.
    latch.release()
    result = ctl_client.wait(rid)
    check(result and result[0] == SUCCEEDED, "slow reload: %r" % (result,))
    check(get(web)[1].startswith("slow "), "slow candidate not serving")
    result = ctl_client.wait(rid_all)
    check(result and result[0] == SUCCEEDED, "all after churn: %r" % (result,))


def block(d, ctl, latch):
    """The caller holds the latch, past this driver's end: it sees the
    ServiceInit enter and lets it go once shutdown has begun."""
    write(os.path.join(d, "web.c"), web_source("last", latch))
    check(Ctl(ctl).submit("/server/web"), "slow reload refused")


def raw_get(sock):
    """One request on a raw keep-alive socket: the answer's head and body."""
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return None, None
        body += chunk
    return head.decode(), body.decode()


def closed_by_server(sock):
    """True once the server closed the socket (within 30 s, nothing else sent)."""
    sock.settimeout(30)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False


def reach(d, web, ctl):
    """Each reload ends the old generation's connections: the idle one after
    the grace period, the one that asks right after the publication with the
    old answer, which says "Connection: close"."""
    c = Ctl(ctl)
    # A tcp connection stays with its retired generation, under the idle
    # timeout of its server.
    write(os.path.join(d, "nuvo.json"), config(web, ctl, echo_fields={"idle_timeout": 1000}))
    result = c.reload("/all")[1]
    check(result and result[0] == SUCCEEDED, "reload all: %r" % (result,))
    stream = socket.create_connection(("127.0.0.1", ECHO_PORT[0]), timeout=10)
    check(stream.recv(3) == b"hi\n", "tcp greeting")
    result = c.reload("/server/echo")[1]
    check(result and result[0] == SUCCEEDED, "echo reload: %r" % (result,))
    stream.sendall(b"still")
    check(stream.recv(5) == b"still", "retired tcp connection lost")
    check(closed_by_server(stream), "retired tcp connection outlived its idle timeout")
    stream.close()
    for version in ("v2", "v3", "v4"):
        idle = socket.create_connection(("127.0.0.1", web), timeout=10)
        busy = socket.create_connection(("127.0.0.1", web), timeout=10)
        for sock in (idle, busy):
            head, body = raw_get(sock)
            check(head and "Connection" not in head, "first answer closes the connection: %r" % head)
        old = body.split(" ")[0]
        write(os.path.join(d, "web.c"), web_source(version))
        result = c.reload("/server/web")[1]
        check(result and result[0] == SUCCEEDED, "reload %s: %r" % (version, result))
        head, body = raw_get(busy)
        check(body and body.startswith(old + " "), "%s: the old script did not answer: %r" % (version, body))
        check(head and "\r\nConnection: close" in head, "%s: no Connection: close: %r" % (version, head))
        check(closed_by_server(busy), "%s: still open after its last answer" % version)
        check(closed_by_server(idle), "%s: the idle connection stayed open" % version)
        check(get(web)[1].startswith(version + " "), "%s not serving" % version)
        busy.close()
        idle.close()
    # A failed reload leaves the connections as they are.
    write(os.path.join(d, "web.c"), web_source("v5").replace("return NUVO_OK;", "return NUVO_OK"))
    held = socket.create_connection(("127.0.0.1", web), timeout=10)
    check(raw_get(held)[1].startswith("v4 "), "v4 before the failure")
    result = c.reload("/server/web")[1]
    check(result and result[0] == FAILED, "broken reload: %r" % (result,))
    head, body = raw_get(held)
    check(body and body.startswith("v4 ") and "Connection" not in head, "after a failed reload: %r %r" % (head, body))
    held.close()
    c.get("/mark/reach-done")


PREPARING, CANCELLED = 2, 6


def prepare(d, web, ctl):
    """A request superseded while it prepares builds its candidate and
    publishes nothing; the one that superseded it stays held for shutdown."""
    c = Ctl(ctl)
    held = http.client.HTTPConnection("127.0.0.1", web, timeout=10)
    check(get(web, conn=held)[1].startswith("v1 served=1"), "v1 not serving")
    write(os.path.join(d, "web.c"), web_source("v2"))
    check(c.get("/arm/2") == "armed", "hold not mounted")
    first = c.submit("/server/web")
    check(c.get("/entered/1") == "entered", "first reload never read its configuration")
    q = c.query(first)
    check(q and q[0] == PREPARING and q[3] == "preparing immutable snapshot", "first not preparing: %r" % (q,))
    # A reload all supersedes the server reload being prepared; the first
    # still reads as preparing until it reaches its commit.
    second = c.submit("/all")
    q = c.query(first)
    check(q and q[0] == PREPARING, "first ended before its release: %r" % (q,))
    c.get("/release")
    check(c.get("/entered/2") == "entered", "second reload never read its configuration")
    q = c.query(first)
    check(q and q[0] == SUPERSEDED and q[1] != 0 and q[2] == "server:web" and
          q[3] == "superseded before publication", "first: %r" % (q,))
    check(c.query(second)[0] == PREPARING, "second not preparing")
    check(get(web, conn=held)[1].startswith("v1 served=2"), "held connection left v1")
    check(get(web)[1].startswith("v1 served=3"), "a superseded reload changed the server")
    held.close()
    # Ids are 1 and 2 so far: the queued ones are 3 and 4.
    check(first == 1 and second == 2 and c.get("/queue") == "3 4", "ids %d %d" % (first, second))
    c.get("/track/%d" % second)


def cancelled(c, queued):
    """Shutdown has begun: waits until a queued reload reads cancelled (set
    with the mark of the one in hand, which then can no longer commit)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        q = c.query(queued)
        if q and q[0] == CANCELLED:
            break
        time.sleep(0.01)
    check(q and q[0] == CANCELLED, "queued reload not cancelled: %r" % (q,))


def release(ctl, queued):
    """Once shutdown cancelled a queued reload, the held one may go on."""
    c = Ctl(ctl)
    cancelled(c, queued)
    c.get("/release")


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "setup":
        ECHO_PORT[0] = int(args[3])
        if len(args) > 4:
            SHUTDOWN[0] = int(args[4])
        setup(args[0], int(args[1]), int(args[2]))
    elif mode == "run":
        ECHO_PORT[0] = int(args[3])
        run(args[0], int(args[1]), int(args[2]), int(args[4]))
    elif mode == "block":
        block(args[0], int(args[2]), int(args[4]))
    elif mode == "reach":
        ECHO_PORT[0] = int(args[3])
        reach(args[0], int(args[1]), int(args[2]))
    elif mode == "prepare":
        prepare(args[0], int(args[1]), int(args[2]))
    elif mode == "release":
        release(int(args[0]), int(args[1]))
    elif mode == "cancelled":
        cancelled(Ctl(int(args[0])), int(args[1]))
    elif mode == "queue":
        ids = Ctl(int(args[0])).get("/queue")
        if check(re.match(r"\d+ \d+$", ids), "queue refused: " + ids):
            print(ids)
    if FAILURES:
        print("FAIL " + "; ".join(FAILURES))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
