/* Internal half of the channel module: the record behind xchannel storage,
 * the select registration and shared selection state that selects and
 * subscriptions hang on channels, and the locked steps (try, notify,
 * register, deferred dispatch) that channel.cpp, channel_select.cpp and
 * channel_subscribe.cpp share. */
#ifndef TUZ_CHANNEL_INTERNAL_H
#define TUZ_CHANNEL_INTERNAL_H

#include <tuz/channel.h>
#include <tuz/channel_subscribe.h>
#include <tuz/sync.h>

#include <atomic>

namespace tuz::chan {

constexpr uint32_t kMagic = 0x5843484E;
constexpr uint32_t kClosed = 0x1;
constexpr uint32_t kOffered = 0x2;
constexpr uint32_t kCommitted = 0x4;

/* Selection states; any other value is the winning case index. */
constexpr uint32_t kPending = 0xFFFFFFFFu;
constexpr uint32_t kClaimed = 0xFFFFFFFEu;
constexpr uint32_t kNoCase = 0xFFFFFFFDu;
constexpr size_t kMaxCases = 0xFFFFFFFDu;
constexpr uint64_t kCapacityLimit = 1ull << 61;

struct Channel;
struct Selection;

/* A subscription dispatch queued on a channel's deferred list; it runs
 * after the channel's lock is released. */
struct DispatchNode {
    DispatchNode *next;
    void (*run)(DispatchNode *node);
};

/* Wakes the owner of a selection. `locked` is the channel whose lock the
 * caller holds (null outside every channel lock). */
using Waker = void (*)(Selection *selection, Channel *locked);

struct Selection {
    std::atomic<uint32_t> state;
    Waker waker;
    ptr data;
    int32_t stored; /* wait result of a completion without a case */
};

struct Registration {
    Registration *prev;
    Registration *next;
    Selection *selection;
    Channel *channel;
    ptr value;
    ptr *output;
    uint32_t index;
    uint32_t op;
    int32_t result; /* xchannelresult, -1 until completed */
    uint32_t linked;
};
static_assert(sizeof(Registration) == 64, "a registration is 64 bytes");

struct Channel {
    uint32_t magic;
    uint32_t flags;
    xmutex mutex;
    xcond receivers;
    xcond senders;
    ptr *ring;
    ptr *ownedRing;
    uint64_t capacity;
    uint64_t count;
    uint64_t head;
    uint64_t tail;
    ptr slot;
    uint64_t offerSeq;
    uint64_t takenSeq;
    uint64_t waitingReceivers;
    uint64_t waitingSenders;
    Registration *regHead;
    Registration *firstSend;
    DispatchNode *deferredHead;
    DispatchNode *deferredTail;
};
static_assert(sizeof(Channel) <= TUZ_CHANNEL_STORAGE_SIZE, "channel record fits its storage");

/* The record of valid storage: null or misaligned raises ARGUMENT, a wrong
 * magic STATE. */
Channel *checked(xchannel *channel);
/* Locks a checked channel and verifies its invariants; STATE (unlocked)
 * when they are broken. */
bool lock(Channel *ch);
/* Unlocks and then runs the dispatches queued while the lock was held. */
void unlock(Channel *ch);
/* Runs a detached list of dispatches. */
void runDeferred(DispatchNode *list);

/* A receive output that may be written: non-null, aligned, not the last
 * word of the address space, outside the channel storage and its ring. */
bool outputValid(const Channel *ch, ptr *out);

xchannelresult trySendLocked(Channel *ch, ptr value);
xchannelresult tryRecvLocked(Channel *ch, ptr *out);

enum NotifyKind { kNotifyAll, kNotifyRecv, kNotifySend };
/* Wakes the live registrations of one kind, except those of `skip`. */
void notifyLocked(Channel *ch, NotifyKind kind, const Selection *skip = nullptr);
void queueDeferredLocked(Channel *ch, DispatchNode *node);

void registerLocked(Channel *ch, Registration *reg);
void unregisterLocked(Channel *ch, Registration *reg);

/* Cases of a select or subscription: count, array and every channel. */
bool casesValid(const xchannelcase *cases, size_t count);
bool subscribeCasesValid(const xchannelsubscribecase *cases, size_t count);
/* Next value of the process-wide rotation counter. */
uint32_t rotation();

/* One pass over the registrations from `start`: claims the selection, tries
 * each case and commits the first that is ready. */
void retryPass(Registration *regs, size_t count, size_t start);
/* Completes a pending selection without a case; false when a case won. */
bool completeNoCase(Selection *selection, xwaitresult reason);
/* Registers the cases in order until the selection is no longer pending. */
size_t registerAll(Registration *regs, size_t count);
void unregisterAll(Registration *regs, size_t count);
/* The outcome of a final selection. */
xchannelselectresult outcome(const Selection *selection, const Registration *regs);

}  // namespace tuz::chan

#endif
