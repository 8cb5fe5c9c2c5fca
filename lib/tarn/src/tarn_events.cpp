/* The runtime's event ledger: every event gets an id, and a bounded copy
 * (count, bytes and per-text size) is kept in a ring that hosts page
 * through with immutable snapshots. Texts are cut and copied before the
 * ledger lock, so the lock covers only id assignment and the ring. */
#include "tarn_internal.h"

#include <new>

// Keeps recent events in a bounded ring and hands out pages of them. An append builds a
// self-contained record before taking the lock, then assigns the id and stores the record under
// it, evicting old ones to make room. A snapshot is allocated before the lock and filled under it
// with references to records, so eviction does not invalidate a page that a reader still holds. A
// record is freed when the last reference from ring or snapshots goes. Readers continue by passing
// the next cursor of one snapshot to the following request.
struct tarn_event_snapshot {
    std::atomic<uint32_t> refs;
    tarn::LedgerRecord **records;
    size_t count;
    uint64_t nextCursor;
    uint64_t latestId;
    uint64_t dropped;
    bool historyLost;
};

namespace tarn {

namespace {

constexpr char kMarker[] = "\n...[event text truncated]...\n";
// Leaves out the terminator of the literal.
constexpr size_t kMarkerSize = sizeof kMarker - 1;
constexpr size_t kMetadataLimit = 4096;
constexpr size_t kSnapshotDefault = 256;
constexpr size_t kSnapshotMax = 1024;

static_assert(kMarkerSize == 30, "the cut marker is 30 bytes");

/* The nine metadata texts of an event, in field order. */
const char *tarn_event::*const kMetadata[] = {
    &tarn_event::sToolName,          &tarn_event::sToolCallId,   &tarn_event::sArtifactPath,
    &tarn_event::sModel,             &tarn_event::sProviderRequestId, &tarn_event::sProviderCode,
    &tarn_event::sProviderMessage,   &tarn_event::sFinishReason, &tarn_event::sRequestFingerprint,
};
constexpr size_t kMetadataCount = sizeof kMetadata / sizeof kMetadata[0];

// UTF-8 continuation bytes have the top bits 10: 0xA9 masked with 0xC0 gives 0x80.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/* How a text is kept: a head, optionally the marker and a tail. */
struct TextPlan {
    size_t head = 0;
    size_t tailStart = 0;
    size_t tail = 0;
    bool marker = false;
    // Length without the terminator, which buildRecord adds separately.
    size_t stored() const { return head + (marker ? kMarkerSize : 0) + tail; }
};

TextPlan planText(const char *text, size_t size, size_t cap)
{
    TextPlan plan;
    if (size <= cap) {
        plan.head = size;
        return plan;
    }
    // With no room for more than the marker itself, only a head is kept and no marker shows the
    // cut.
    if (cap <= kMarkerSize) {
        plan.head = utf8CutBack(text, size, cap);
        return plan;
    }
    size_t room = cap - kMarkerSize;
    // Two thirds of the room go to the head and the rest to the tail. A text of 1000 bytes with
    // cap 120 has room 90, so the head gets up to 60 bytes and the tail starts at 970.
    size_t head = 2 * room / 3;
    plan.head = utf8CutBack(text, size, head);
    plan.marker = true;
    size_t start = size - (room - head);
    // Moves the start forward to a character boundary. This only shortens the tail, so the stored
    // length stays within the cap.
    while (start < size && isContinuation(text[start]))
        start++;
    plan.tailStart = start;
    plan.tail = size - start;
    return plan;
}

/* Builds the record in one block: the record, then its texts. */
LedgerRecord *buildRecord(const tarn_event *event, size_t textCap)
{
    const char *text = event->iTextLength ? event->sText : nullptr;
    size_t textSize = text ? event->iTextLength : 0;
    TextPlan plan = planText(text, textSize, textCap);
    size_t metaSize[kMetadataCount];
    bool metaCut = false;
    // This sum must match what the copying below writes, including one terminator per text; a new
    // text has to be added in both places.
    size_t bytes = sizeof(LedgerRecord) + (text ? plan.stored() + 1 : 0);
    for (size_t i = 0; i < kMetadataCount; i++) {
        const char *meta = event->*kMetadata[i];
        metaSize[i] = 0;
        if (!meta)
            continue;
        // Reading one byte past the limit is enough to notice a longer text: one of 5000 bytes
        // gives 4097, and the cut to 4096 marks it.
        size_t n = strnlen(meta, kMetadataLimit + 1);
        metaSize[i] = utf8CutBack(meta, n, kMetadataLimit);
        metaCut |= metaSize[i] < n;
        bytes += metaSize[i] + 1;
    }
    void *block = tuzMalloc(bytes);
    if (!block)
        return nullptr;
    /* Default-initialised: every member is written below. */
    auto *record = new (block) LedgerRecord;
    record->refs.store(1, std::memory_order_relaxed);
    // Copies the caller's pointers too. They are replaced further down, as they need not outlive
    // the call.
    record->event = *event;
    record->cost = bytes;
    // The texts start directly behind the record; as plain bytes they need no alignment.
    char *out = reinterpret_cast<char *>(record + 1);
    tarn_event &copy = record->event;
    copy.sText = nullptr;
    copy.iTextLength = 0;
    // A length set by the caller wins, so a text already shortened earlier keeps its true original
    // length.
    copy.iOriginalTextLength = event->iOriginalTextLength ? event->iOriginalTextLength : event->iTextLength;
    if (text) {
        copy.sText = out;
        memcpy(out, text, plan.head);
        out += plan.head;
        if (plan.marker) {
            memcpy(out, kMarker, kMarkerSize);
            out += kMarkerSize;
            memcpy(out, text + plan.tailStart, plan.tail);
            out += plan.tail;
        }
        *out++ = '\0';
        copy.iTextLength = plan.stored();
        // A cut made before this call stays marked even if the text fits here.
        copy.bTextTruncated = event->bTextTruncated || textSize > textCap;
    }
    for (size_t i = 0; i < kMetadataCount; i++) {
        const char *meta = event->*kMetadata[i];
        copy.*kMetadata[i] = nullptr;
        if (!meta)
            continue;
        memcpy(out, meta, metaSize[i]);
        out[metaSize[i]] = '\0';
        copy.*kMetadata[i] = out;
        out += metaSize[i] + 1;
    }
    copy.bMetadataTruncated = event->bMetadataTruncated || metaCut;
    return record;
}

LedgerRecord *retainRecord(LedgerRecord *record)
{
    // The ledger's own reference keeps the record alive while this one is added, which is why
    // collect runs under the lock.
    refAdd(record->refs);
    return record;
}

/* Under the ledger lock: fills the snapshot with the records after cursor;
 * true when the cursor is ahead of the ledger. */
bool collect(const EventLedger &l, tarn_event_snapshot *snapshot, uint64_t cursor, size_t limit)
{
    // nextId is 0 once the ids have run out, and the last one given was then the largest value.
    snapshot->latestId = l.nextId ? l.nextId - 1 : UINT64_MAX;
    snapshot->dropped = l.dropped;
    if (cursor > snapshot->latestId)
        return true;
    snapshot->nextCursor = cursor;
    // With ids 5, 6 and 8 in the ring, cursor 3 and limit 2, the first id differs from the
    // expected 4 and marks history as lost. The page holds 5 and 6, and nextCursor becomes 6.
    uint64_t expected = cursor + 1;
    for (uint32_t i = 0; i < l.count && snapshot->count < limit; i++) {
        // The sum is made in 64 bits so that it cannot wrap before the modulo.
        const LedgerSlot &slot = l.ring[(uint64_t(l.head) + i) % l.capacity];
        uint64_t id = slot.id;
        if (id <= cursor)
            continue;
        if (id != expected)
            snapshot->historyLost = true;
        snapshot->records[snapshot->count++] = retainRecord(slot.record);
        expected = id + 1;
        snapshot->nextCursor = id;
    }
    // Newer ids were assigned but none of their records is left to return.
    if (!snapshot->count && cursor < snapshot->latestId)
        snapshot->historyLost = true;
    return false;
}

/* Records evicted under the lock, released after it; a rare append that
 * evicts more releases the rest in place. Either way the lock never reads
 * a cold record. */
struct Evictions {
    LedgerRecord *records[16];
    size_t count = 0;
    void add(LedgerRecord *record)
    {
        if (count < sizeof records / sizeof records[0])
            records[count++] = record;
        else
            ledgerRecordRelease(record);
    }
    // Has to be called after the lock is released; there is no destructor that does it.
    void releaseAll()
    {
        for (size_t i = 0; i < count; i++)
            ledgerRecordRelease(records[i]);
    }
};

void countDrop(EventLedger &l)
{
    // Stops at the largest value instead of wrapping to 0.
    if (l.dropped != UINT64_MAX)
        l.dropped++;
}

/* Under the ledger lock: assigns the next id (also to events that cannot
 * be kept) and stores the record, evicting from the head while the ring is
 * full or the budget short. false when the record was not kept. */
bool storeLocked(EventLedger &l, LedgerRecord *record, tarn_event *event, Evictions &evicted)
{
    // The id counter has wrapped, so no further ids are given and later events only count as
    // dropped.
    if (l.nextId == 0) {
        countDrop(l);
        return false;
    }
    uint64_t id = l.nextId++;
    event->uEventId = id;
    // The id is already used up here, so readers see a gap. Refusing a record above the whole
    // budget also keeps the loop below from emptying the ring in vain.
    if (!record || record->cost > l.byteBudget) {
        countDrop(l);
        return false;
    }
    record->event.uEventId = id;
    // With budget 1000, 900 retained and a new cost of 300, evicting heads of 150 and 100 leaves
    // 650, and the record fits. Retained bytes stay within the budget, so the subtraction does not
    // wrap.
    while (l.count == l.capacity || record->cost > l.byteBudget - l.retainedBytes) {
        LedgerSlot &head = l.ring[l.head];
        l.retainedBytes = head.cost < l.retainedBytes ? l.retainedBytes - head.cost : 0;
        evicted.add(head.record);
        head = LedgerSlot{};
        l.head = l.head + 1 == l.capacity ? 0 : l.head + 1;
        l.count--;
        countDrop(l);
    }
    uint32_t tail = l.head + l.count;
    // The sum is below twice the capacity, so one subtraction replaces a modulo: capacity 8, head
    // 6 and count 3 give slot 1. The slot repeats cost and id so that eviction and paging need not
    // read the record.
    l.ring[tail >= l.capacity ? tail - l.capacity : tail] = LedgerSlot{record, record->cost, id};
    l.count++;
    l.retainedBytes += record->cost;
    return true;
}

}  // namespace

void ledgerRecordRelease(LedgerRecord *record)
{
    if (!record || !refDrop(record->refs))
        return;
    // The record was made by placement new, so it is destroyed by hand before its block is freed,
    // and its texts go with that block.
    record->~LedgerRecord();
    tuzFree(record);
}

// Stamps schema version and time into the caller's event even without a runtime. When the event is
// stored, the ledger takes over the builder's reference; otherwise it is dropped here. The new id
// is written back to the caller's event.
void tarnEventLedgerAppend(tarn_runtime *runtime, tarn_event *event)
{
    if (!event)
        return;
    event->uSchemaVersion = TARN_EVENT_SCHEMA_VERSION;
    if (!event->iOccurredAtUs)
        event->iOccurredAtUs = povaUnixUs();
    if (!runtime)
        return;
    LedgerRecord *record = buildRecord(event, runtime->ledger.textCap);
    Evictions evicted;
    bool stored = false;
    {
        LockGuard guard(runtime->ledgerLock);
        if (guard.held)
            stored = storeLocked(runtime->ledger, record, event, evicted);
    }
    if (!stored)
        ledgerRecordRelease(record);
    // Runs after the guard's scope, so freeing evicted records does not hold up other users of the
    // ledger.
    evicted.releaseAll();
}

}  // namespace tarn

using namespace tarn;

extern "C" {

tarn_event_snapshot *tarnRuntimeEventSnapshot(tarn_runtime *pRuntime, uint64_t uCursor, size_t iLimit,
                                              tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || iLimit > kSnapshotMax) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime event snapshot request");
        return nullptr;
    }
    // A limit of 0 asks for the default of 256, while more than 1024 was refused above.
    if (!iLimit)
        iLimit = kSnapshotDefault;
    EventLedger &l = pRuntime->ledger;
    // A page cannot hold more than the ring does, so the array is no larger than needed.
    size_t slots = iLimit < l.capacity ? iLimit : l.capacity;
    void *block = tuzCalloc(1, sizeof(tarn_event_snapshot));
    auto *records = static_cast<LedgerRecord **>(tuzCalloc(slots ? slots : 1, sizeof(LedgerRecord *)));
    if (!block || !records) {
        tuzFree(block);
        tuzFree(records);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate runtime event snapshot");
        return nullptr;
    }
    // Value initialisation zeroes the members, so count starts at 0 and a release before filling
    // touches no records.
    auto *snapshot = new (block) tarn_event_snapshot();
    snapshot->refs.store(1);
    snapshot->records = records;
    bool locked, ahead = false;
    {
        LockGuard guard(pRuntime->ledgerLock);
        locked = guard.held;
        if (locked)
            ahead = collect(l, snapshot, uCursor, slots);
    }
    // collect reports a cursor ahead of the ledger before it takes any record, so the release here
    // only frees the empty snapshot.
    if (!locked || ahead) {
        tarnEventSnapshotRelease(snapshot);
        if (!locked)
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime event ledger is unavailable");
        else
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "event cursor is ahead of this runtime");
        return nullptr;
    }
    return snapshot;
}

tarn_event_snapshot *tarnEventSnapshotRef(tarn_event_snapshot *pSnapshot)
{
    if (pSnapshot)
        refAdd(pSnapshot->refs);
    return pSnapshot;
}

void tarnEventSnapshotRelease(tarn_event_snapshot *pSnapshot)
{
    if (!pSnapshot || !refDrop(pSnapshot->refs))
        return;
    // Gives back the references taken by collect; records already evicted from the ring may be
    // freed by this.
    for (size_t i = 0; i < pSnapshot->count; i++)
        ledgerRecordRelease(pSnapshot->records[i]);
    tuzFree(pSnapshot->records);
    pSnapshot->~tarn_event_snapshot();
    tuzFree(pSnapshot);
}

size_t tarnEventSnapshotCount(const tarn_event_snapshot *pSnapshot) { return pSnapshot ? pSnapshot->count : 0; }

// Pass this as the cursor of the next request. It equals the given cursor when the page is empty.
uint64_t tarnEventSnapshotNextCursor(const tarn_event_snapshot *pSnapshot)
{
    return pSnapshot ? pSnapshot->nextCursor : 0;
}

uint64_t tarnEventSnapshotLatestId(const tarn_event_snapshot *pSnapshot)
{
    return pSnapshot ? pSnapshot->latestId : 0;
}

uint64_t tarnEventSnapshotDroppedCount(const tarn_event_snapshot *pSnapshot)
{
    return pSnapshot ? pSnapshot->dropped : 0;
}

// True when ids between the cursor and the end of this page were missing, or when newer events
// exist but none could be returned.
bool tarnEventSnapshotHistoryLost(const tarn_event_snapshot *pSnapshot)
{
    return pSnapshot && pSnapshot->historyLost;
}

// Copies the event but not its texts: the pointers lead into the record, so they are valid only
// while the snapshot is held.
bool tarnEventSnapshotAt(const tarn_event_snapshot *pSnapshot, size_t iIndex, tarn_event *pEvent)
{
    if (!pSnapshot || !pEvent || iIndex >= pSnapshot->count)
        return false;
    *pEvent = pSnapshot->records[iIndex]->event;
    return true;
}

}  // extern "C"
