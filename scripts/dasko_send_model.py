#!/usr/bin/env python3
"""Straightforward models of the reliable-UDP sending side, replayed by the
dasko tests against the library.

    dasko_send_model.py transmit SEED OPS CAPACITY
        The first line is 'create CAPACITY LIMIT'. Then a random session
        drives one stream transmit buffer: writes, message
        writes, credit, peeks, sends, acknowledgements and losses of any copy,
        stale and bogus feedback, finish, cancel and restart. The model keeps
        one entry per byte. Each output line is

            op args... = result outputs... | state

        with the state 'base queued highest limit pending finQueued finSent
        finAcked cancelled needs' (needs: bytes that need sending).
        Data bytes of write number k are (k * 7 + i * 13) & 255; a peek's
        bytes are given as their FNV-1a 32-bit hash.

    dasko_send_model.py schedule SEED PACKETS
        Datagram channels with random priorities and weights, all kept
        backlogged with random payload sizes, served by deficit round robin.
        First line 'channels' then 'id priority weight' per channel; then one
        line 'size' per write as 'w id size', and one per send as
        's id wire' naming the channel the model serves and the wire size.
        The last line 'shares id bytes ...' totals the wire bytes.

Deterministic for a seed; standard library only.
"""
import random
import sys

OK, DONE, ARGUMENT, TRUNCATED = 0, 1, 2, 3
LIMIT, DUPLICATE, BACKPRESSURE, CLOSED = 6, 7, 10, 13
CHUNK_MAX = 1120
U64 = (1 << 64) - 1


def payload(k, n):
    return bytes((k * 7 + i * 13) & 255 for i in range(n))


def fnv(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class Transmit:
    def __init__(self, capacity, limit):
        self.cap = capacity
        self.reset(limit)

    def reset(self, limit):
        self.base = self.queued = self.highest = self.pending = 0
        self.limit = limit
        self.fin_q = self.fin_s = self.fin_a = self.fin_p = self.cancelled = False
        self.data, self.acked, self.sent, self.needs = {}, set(), set(), set()

    def state(self):
        return '%d %d %d %d %d %d %d %d %d %d' % (
            self.base, self.queued, self.highest, self.limit, self.pending, self.fin_q, self.fin_s, self.fin_a,
            self.cancelled, len(self.needs))

    def queue(self, data):
        for b in data:
            self.data[self.queued] = b
            self.needs.add(self.queued)
            self.queued += 1
            self.pending += 1

    def write(self, data):
        if self.cancelled or self.fin_q:
            return (CLOSED, 0)
        n = min(len(data), self.base + self.cap - self.queued)
        if n == 0 and data:
            return (BACKPRESSURE, 0)
        self.queue(data[:n])
        return (OK, n)

    def message(self, data):
        if self.cancelled or self.fin_q:
            return (CLOSED,)
        if len(data) > self.cap - 4:
            return (LIMIT,)
        if self.base + self.cap - self.queued < len(data) + 4:
            return (BACKPRESSURE,)
        self.queue(len(data).to_bytes(4, 'big') + data)
        return (OK,)

    def finish(self):
        if self.cancelled:
            return (CLOSED,)
        if self.fin_q:
            return (DUPLICATE,)
        self.fin_q = self.fin_p = True
        return (OK,)

    def set_limit(self, limit):
        if self.cancelled:
            return (CLOSED,)
        if limit <= self.limit:
            return (DUPLICATE,)
        self.limit = limit
        return (OK,)

    def peek(self, probe, capacity):
        if capacity == 0:
            return (ARGUMENT,)
        if self.cancelled:
            return (CLOSED,)
        start = None
        if self.base < self.queued:
            # Searching the ring from the base's position with one wrap visits
            # the offsets of the window in increasing order.
            start = self.base if probe else (min(self.needs) if self.needs else None)
        out = b''
        if start is not None:
            o = start
            while (o < self.queued and o < self.limit and o not in self.acked and (probe or o in self.needs)
                   and len(out) < min(capacity, CHUNK_MAX)):
                out += bytes([self.data[o]])
                o += 1
        fin_may = self.fin_q and not self.fin_a and (probe or self.fin_p) and self.limit >= self.queued
        if out:
            offset, fin = start, fin_may and start + len(out) == self.queued
        elif fin_may and start is None:
            offset, fin = self.queued, True
        else:
            return (BACKPRESSURE,)
        end = offset + len(out)
        return (OK, offset, len(out), int(fin), max(0, end - self.highest), fnv(out))

    def range_rule(self, offset, size, fin):
        if (size == 0 and not fin) or size > CHUNK_MAX or offset + size > U64 or offset + size > self.queued:
            return ARGUMENT
        if fin and (offset + size != self.queued or not self.fin_q):
            return ARGUMENT
        return CLOSED if self.cancelled else OK

    def mark_sent(self, offset, size, fin):
        r = self.range_rule(offset, size, fin)
        if r != OK:
            return (r,)
        end = offset + size
        if end > self.limit:
            return (BACKPRESSURE,)
        changed = False
        for o in range(max(offset, self.base), end):
            if o not in self.acked:
                changed = True
                self.sent.add(o)
                self.needs.discard(o)
        if fin and not self.fin_a:
            self.fin_s, self.fin_p, changed = True, False, True
        delta = max(0, end - self.highest)
        if delta:
            self.highest, changed = end, True
        return (OK if changed else DUPLICATE, delta)

    def resolve(self, offset, size, fin, acked):
        r = self.range_rule(offset, size, fin)
        if r != OK:
            return (r,)
        end = offset + size
        if end > self.highest or (fin and not self.fin_s):
            return (ARGUMENT,)
        live = range(max(offset, self.base), end)
        if any(o not in self.sent for o in live):
            return (ARGUMENT,)
        changed, newly, new_fin = False, 0, 0
        for o in live:
            if o in self.acked:
                continue
            if acked:
                self.acked.add(o)
                self.needs.discard(o)
                self.pending -= 1
                newly += 1
                changed = True
            elif o not in self.needs:
                self.needs.add(o)
                changed = True
        if fin and not self.fin_a:
            if acked:
                self.fin_a, self.fin_p, new_fin, changed = True, False, 1, True
            elif not self.fin_p:
                self.fin_p = changed = True
        released = 0
        while self.base < self.queued and self.base in self.acked:
            self.acked.discard(self.base)
            self.sent.discard(self.base)
            del self.data[self.base]
            self.base += 1
            released += 1
        return (OK if changed else DUPLICATE, newly, released, new_fin)

    def cancel(self):
        if self.cancelled:
            return (DUPLICATE, 0)
        released = self.queued - self.base
        self.cancelled, self.fin_p = True, False
        self.base, self.pending = self.queued, 0
        self.data, self.acked, self.sent, self.needs = {}, set(), set(), set()
        return (OK, released)

    def restart(self, limit):
        fresh = self.queued == 0 and self.highest == 0 and not self.fin_q
        complete = self.fin_q and self.fin_a and self.base == self.queued
        if not (self.cancelled or fresh or complete):
            return (BACKPRESSURE,)
        self.reset(limit)
        return (OK,)


def transmit(seed, ops, capacity):
    rng = random.Random(seed)
    t = Transmit(capacity, rng.choice([0, 100, capacity // 2, capacity * 4]))
    flight = []  # (offset, size, fin) of every copy in flight
    writes = 0
    out = ['create %d %d' % (capacity, t.limit)]

    def emit(line, result):
        out.append('%s = %s | %s' % (line, ' '.join(str(v) for v in result), t.state()))

    for _ in range(ops):
        roll = rng.random()
        if roll < 0.20 and t.fin_q and rng.random() < 0.8:
            emit('F', t.finish())
        elif roll < 0.20:
            writes += 1
            n = rng.choice([0, 1, 7, 100, 1119, 1121, rng.randrange(1, 3 * capacity)])
            emit('W %d %d' % (writes, n), t.write(payload(writes, n)))
        elif roll < 0.25:
            writes += 1
            n = rng.choice([0, 5, rng.randrange(0, capacity)])
            emit('M %d %d' % (writes, n), t.message(payload(writes, n)))
        elif roll < 0.55:
            probe = rng.random() < 0.2
            cap = rng.choice([0, 1, 50, 2000])
            result = t.peek(probe, cap)
            emit('P %d %d' % (probe, cap), result)
            if result[0] == OK and rng.random() < 0.9:
                _, offset, size, fin, _, _ = result
                r = t.mark_sent(offset, size, fin)
                emit('S %d %d %d' % (offset, size, fin), r)
                if r[0] in (OK, DUPLICATE):
                    flight.append((offset, size, fin))
        elif roll < 0.80 and flight:
            offset, size, fin = flight.pop(rng.randrange(len(flight)))
            acked = rng.random() < 0.7
            if rng.random() < 0.15:
                flight.append((offset, size, fin))  # its fate reported twice
            emit('R %d %d %d %d' % (offset, size, fin, acked), t.resolve(offset, size, fin, acked))
        elif roll < 0.87:
            # Feedback and sends the buffer must judge: stale, unsent, beyond.
            offset = rng.randrange(0, t.queued + 2)
            size = rng.choice([0, 1, 10, CHUNK_MAX, CHUNK_MAX + 1])
            fin = rng.random() < 0.2
            if rng.random() < 0.5:
                emit('S %d %d %d' % (offset, size, fin), t.mark_sent(offset, size, fin))
            else:
                acked = rng.random() < 0.5
                emit('R %d %d %d %d' % (offset, size, fin, acked), t.resolve(offset, size, fin, acked))
        elif roll < 0.95:
            limit = max(0, t.limit + rng.choice([-1, 0, 1, 300, capacity]))
            emit('L %d' % limit, t.set_limit(limit))
        elif roll < 0.965:
            emit('F', t.finish())
        elif roll < 0.97:
            emit('C', t.cancel())
            flight = []
        else:
            limit = rng.choice([0, 500, capacity * 2])
            r = t.restart(limit)
            emit('X %d' % limit, r)
            if r[0] == OK:
                flight = []
    return out


class Channel:
    def __init__(self, cid, priority, weight):
        self.id, self.priority, self.weight = cid, priority, weight
        self.queue, self.deficit = [], 0


def schedule(seed, packets):
    rng = random.Random(seed)
    channels = [Channel(i + 1, rng.randrange(4), rng.randrange(1, 17)) for i in range(rng.randrange(2, 7))]
    out = ['channels'] + ['%d %d %d' % (c.id, c.priority, c.weight) for c in channels]
    cursor, shares = 0, {c.id: 0 for c in channels}

    def top_up():
        for c in channels:
            while len(c.queue) < 2:
                size = rng.randrange(0, 1113)
                c.queue.append(size)
                out.append('w %d %d' % (c.id, size))

    for _ in range(packets):
        top_up()
        i = cursor
        c = channels[i]
        size = c.queue.pop(0)
        wire = min(1200, size + 88 + rng.randrange(0, 20))
        credit = c.deficit or (4800 - 1200 * c.priority) * c.weight
        shares[c.id] += wire
        out.append('s %d %d' % (c.id, wire))
        if c.queue and wire < credit:
            c.deficit = credit - wire
        else:
            c.deficit = 0
            cursor = (i + 1) % len(channels)
    out.append('shares ' + ' '.join('%d %d' % (c.id, shares[c.id]) for c in channels))
    return out


def main(argv):
    if len(argv) == 5 and argv[1] == 'transmit':
        lines = transmit(int(argv[2]), int(argv[3]), int(argv[4]))
    elif len(argv) == 4 and argv[1] == 'schedule':
        lines = schedule(int(argv[2]), int(argv[3]))
    else:
        sys.exit(__doc__)
    sys.stdout.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main(sys.argv)
