// The datagram pool's block: this header, the channel table in configuration
// order, the record headers (send records first, then receive records) and
// one payload slot per record. Queues are singly linked lists of record
// indices; free records sit on one free list per direction.
#ifndef DASKO_DATAGRAM_INTERNAL_H
#define DASKO_DATAGRAM_INTERNAL_H

#include <dasko/datagram.h>

#include <cstddef>
#include <cstdint>

namespace dasko::datagram {

inline constexpr uint32_t kNil = UINT32_MAX;

struct Queue {
    uint32_t head;
    uint32_t tail;
};

struct Channel {
    daskodatagramchannel config;
    uint64_t sendSequence;    // last written
    uint64_t receiveSequence; // high-water mark
    Queue sends;
    uint32_t latest; // the unread record of a LATEST channel
    uint32_t sendQueued;
    uint32_t receiveQueued;
    uint32_t deficit;
};

struct Record {
    daskodatagraminfo info;
    uint32_t channel; // index into the table
    uint32_t next;
    bool inUse;
};

inline void bump(uint64_t &counter)
{
    if (counter != UINT64_MAX)
        counter++;
}

} // namespace dasko::datagram

struct daskodatagrams {
    daskodatagramstate state;
    size_t blockSize;
    dasko::datagram::Channel *channels;
    dasko::datagram::Record *records;
    uint8_t *payloads;
    uint32_t sendFree;
    uint32_t receiveFree;
    dasko::datagram::Queue received;
    uint64_t nextSendTicket; // 0 once every ticket was spent
    uint64_t nextReceiveTicket;
    uint32_t cursor; // the channel service starts at

    dasko::datagram::Record &record(uint32_t index) { return records[index]; }
    uint8_t *payload(uint32_t index) const { return payloads + (size_t)index * state.Config.PayloadCapacity; }
    bool isSend(uint32_t index) const { return index < state.Config.SendCapacity; }
};

namespace dasko::datagram {

// Index of the channel with this ID, or kNil.
uint32_t find(const daskodatagrams &pool, uint32_t id);
// Takes a free record of a direction and links it at a queue's tail; kNil
// when none is free.
uint32_t append(daskodatagrams &pool, bool send, Queue &queue);
// Removes an unlinked record: counts, the LATEST index, the deficit of an
// emptied send queue, the erased payload, and the free list.
void remove(daskodatagrams &pool, uint32_t index);
// Unlinks and removes every record of a queue that `drop` selects; returns
// how many went.
template <class Drop>
uint32_t sweep(daskodatagrams &pool, Queue &queue, Drop drop)
{
    uint32_t removed = 0, previous = kNil;
    for (uint32_t i = queue.head; i != kNil;) {
        uint32_t next = pool.records[i].next;
        if (drop(pool.records[i])) {
            (previous == kNil ? queue.head : pool.records[previous].next) = next;
            if (queue.tail == i)
                queue.tail = previous;
            remove(pool, i);
            removed++;
        } else {
            previous = i;
        }
        i = next;
    }
    return removed;
}
// Fills a record's payload and info (ticket, time, deadline, sequence).
void fill(daskodatagrams &pool, uint32_t index, const void *data, size_t size, const daskodatagraminfo &info);
// Maintain without the pool check.
daskoresult maintain(daskodatagrams &pool, uint64_t nowUs);

} // namespace dasko::datagram

#endif
