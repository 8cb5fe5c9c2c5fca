#!/usr/bin/env python3
"""Straightforward models of the reliable-UDP stream buffers, kept apart from
the library's code: the stream receive buffer (a dict of present bytes, every
rule applied byte by byte) and the message assembler (a list of staged
bytes). Given a seed they generate a random operation sequence and print each
operation with the outcome the model gives, for a test to replay into the
library and compare line by line.

usage: dasko_buffer_model.py receive SEED COUNT
       dasko_buffer_model.py message SEED COUNT

Receive lines ("s" is the stream index, data and reads in hex, "-" for none):
  create s CAPACITY LIMIT
  push s OFFSET FIN DATA            = RESULT HIGHEST NEW CONSUMED NEWFINAL | STATE
  check s OFFSET FIN DATA           = (as push)
  batch CREDIT N s:OFFSET:FIN:DATA... (N frames; pushed when OK)
                                    = RESULT HIGHEST NEW CONSUMED NEWFINALS STREAMS | STATES
  read s CAPACITY                   = RESULT DATA | STATE
  peek s OFFSET CAPACITY            = RESULT DATA | STATE
  ready s                           = 0|1 | STATE
  extend s LIMIT                    = RESULT | STATE
  stop s REASON                     = RESULT HIGHEST NEW CONSUMED NEWFINAL | STATE
  reset s FINAL REASON              = (as stop)
  restart s LIMIT                   = RESULT | STATE
STATE is "READ HIGHEST FINAL LIMIT BUFFERED CAPACITY HASFINAL RESET RREASON
STOPPED SREASON"; after a batch, the states of every stream joined by "/".

Message lines:
  create MAXIMUM
  push DATA                         = RESULT CONSUMED | STATE
  peek                              = RESULT SIZE | STATE
  read CAPACITY                     = RESULT SIZE DATA | STATE
  finish | reset | restart          = RESULT | STATE
STATE is "REASON MAXIMUM EXPECTED BUFFERED HEADERBYTES READY FINISHED".
"""
import random
import sys

OK, DONE, ARGUMENT, TRUNCATED, MALFORMED, LIMIT, DUPLICATE = 0, 1, 2, 3, 5, 6, 7
BACKPRESSURE, CANCELLED, CLOSED = 10, 11, 13
CHUNK_MAX = 1120
FRAME_AREA = 1136
U64 = 1 << 64


def hexs(data):
    return data.hex() if data else '-'


class Receive:
    def __init__(self, capacity, limit):
        self.capacity = capacity
        self.fresh(limit)

    def fresh(self, limit):
        self.read = self.high = self.final = 0
        self.limit = limit
        self.has_final = self.is_reset = self.stopped = False
        self.reset_reason = self.stop_reason = 0
        self.present = {}

    def state(self):
        return ' '.join(str(int(v)) for v in (
            self.read, self.high, self.final, self.limit, len(self.present), self.capacity, self.has_final,
            self.is_reset, self.reset_reason, self.stopped, self.stop_reason))

    def consumed_end(self):
        return self.has_final and self.read == self.final

    def check(self, offset, data, fin):
        """Returns (result, (highest, new, consumed, newfinal))."""
        zero = (0, 0, 0, 0)
        if len(data) > CHUNK_MAX:
            return ARGUMENT, None
        end = offset + len(data)
        if end >= U64 or end > self.limit:
            return MALFORMED, None
        if self.has_final:
            if end > self.final or (fin and end != self.final):
                return MALFORMED, None
        elif fin and end < self.high:
            return MALFORMED, None
        if self.is_reset:
            return DUPLICATE, zero
        newfinal = int(fin and not self.has_final)
        highest = max(0, end - self.high)
        new = consumed = 0
        if self.stopped:
            consumed = highest
        else:
            for o in range(max(offset, self.read), end):
                byte = data[o - offset]
                if o in self.present:
                    if self.present[o] != byte:
                        return MALFORMED, None
                else:
                    new += 1
        if new or highest or newfinal:
            return OK, (highest, new, consumed, newfinal)
        return DUPLICATE, zero

    def commit(self, offset, data, fin):
        if self.is_reset:
            return
        end = offset + len(data)
        if self.stopped:
            if end > self.high:
                self.high = self.read = end
        else:
            for o in range(max(offset, self.read), end):
                self.present[o] = data[o - offset]
            self.high = max(self.high, end)
        if fin:
            self.has_final = True
            self.final = end

    def push(self, offset, data, fin):
        result, change = self.check(offset, data, fin)
        if result == OK:
            self.commit(offset, data, fin)
        return result, change

    def take(self, start, capacity, bound):
        out = bytearray()
        o = start
        while len(out) < capacity and o < bound and o in self.present:
            out.append(self.present[o])
            o += 1
        return bytes(out)

    def do_read(self, capacity):
        if capacity == 0:
            return ARGUMENT, b''
        if self.is_reset or self.stopped:
            return CANCELLED, b''
        if self.consumed_end():
            return DONE, b''
        out = self.take(self.read, capacity, U64)
        if not out:
            return BACKPRESSURE, b''
        for i in range(len(out)):
            del self.present[self.read + i]
        self.read += len(out)
        return OK, out

    def peek(self, offset, capacity):
        if capacity == 0 or offset < self.read or offset > self.limit or (self.has_final and offset > self.final):
            return ARGUMENT, b''
        if self.is_reset or self.stopped:
            return CANCELLED, b''
        if self.has_final and offset == self.final:
            return DONE, b''
        out = self.take(offset, capacity, self.limit)
        return (OK, out) if out else (BACKPRESSURE, b'')

    def ready(self):
        if self.is_reset or self.stopped or self.consumed_end():
            return True
        return self.read in self.present

    def extend(self, limit):
        if self.is_reset:
            return CLOSED
        if self.stopped:
            return CANCELLED
        if limit > min(self.read + self.capacity, U64 - 1) or limit < self.limit:
            return ARGUMENT
        if limit == self.limit:
            return DUPLICATE
        self.limit = limit
        return OK

    def stop(self, reason):
        if self.stopped and self.stop_reason != reason:
            return ARGUMENT, None
        if self.stopped or self.is_reset or self.consumed_end():
            return DUPLICATE, (0, 0, 0, 0)
        change = (0, 0, self.high - self.read, 0)
        self.stopped = True
        self.stop_reason = reason
        self.read = self.high
        self.present = {}
        return OK, change

    def reset(self, final, reason):
        if (final > self.limit or final < self.high or (self.has_final and final != self.final)
                or (self.is_reset and reason != self.reset_reason)):
            return MALFORMED, None
        if self.is_reset or self.consumed_end():
            return DUPLICATE, (0, 0, 0, 0)
        change = (final - self.high, 0, final - self.read, int(not self.has_final))
        self.read = self.high = self.final = final
        self.present = {}
        self.has_final = self.is_reset = True
        self.reset_reason = reason
        return OK, change

    def restart(self, limit):
        if limit > self.capacity:
            return ARGUMENT
        fresh = not self.stopped and not self.has_final and self.high == 0
        if not (fresh or self.is_reset or self.consumed_end()):
            return BACKPRESSURE
        self.fresh(limit)
        return OK


def check_batch(streams, frames, credit):
    """frames: (stream, offset, data, fin). Returns (result, change)."""
    if not frames or len(frames) > 64:
        return ARGUMENT, None
    budget = 0
    for s, offset, data, fin in frames:
        result, _ = streams[s].check(offset, data, fin)
        if result not in (OK, DUPLICATE):
            return result, None
        budget += len(data) + 16
        if budget > FRAME_AREA:
            return LIMIT, None
    running = {}
    order = []
    new = newfinals = 0
    for i, (s, offset, data, fin) in enumerate(frames):
        r = streams[s]
        if s not in running:
            running[s] = [r.high, r.final, r.has_final]
            order.append(s)
        st = running[s]
        end = offset + len(data)
        if st[2] and end > st[1]:
            return MALFORMED, None
        if fin:
            if (st[2] and end != st[1]) or end < st[0]:
                return MALFORMED, None
            if not st[2]:
                st[1], st[2] = end, True
                newfinals += 1
        st[0] = max(st[0], end)
        if r.is_reset or r.stopped:
            continue
        for o in range(max(offset, r.read), end):
            covered = False
            for s2, off2, data2, _ in frames[:i]:
                if s2 == s and off2 <= o < off2 + len(data2):
                    covered = True
                    if data2[o - off2] != data[o - offset]:
                        return MALFORMED, None
            if not covered and o not in r.present:
                new += 1
    growth = consumed = 0
    for s in order:
        grown = running[s][0] - streams[s].high
        if growth + grown > credit:
            return MALFORMED, None
        growth += grown
        if streams[s].stopped:
            consumed += grown
    result = OK if new or newfinals or growth else DUPLICATE
    return result, (growth, new, consumed, newfinals, len(order))


def content(generation, offset, size):
    return bytes((o * 131 + generation * 17 + (o >> 8)) & 255 for o in range(offset, offset + size))


def receive_ops(rng, count):
    out = []
    streams = []
    truth = []  # per stream: [generation, final size]
    generation = 0
    for s in range(3):
        capacity = rng.choice([256, 512, 1024, 4096])
        limit = rng.randrange(0, capacity + 1)
        streams.append(Receive(capacity, limit))
        generation += 1
        truth.append([generation, rng.randrange(0, 3000)])
        out.append(f'create {s} {capacity} {limit} = 0')

    def change_text(result, change):
        return f'{result} ' + ' '.join(str(v) for v in (change or (0, 0, 0, 0)))

    def frame(s):
        r, (gen, final) = streams[s], truth[s]
        pick = rng.random()
        if pick < 0.01:
            return U64 - rng.randrange(1, 20), content(gen, 0, rng.randrange(1, 40)), False
        lo = max(0, r.read - 200)
        top = min(r.limit, final) if pick < 0.9 else r.limit + 60
        if rng.random() < 0.4:
            lo = max(0, r.read - 50)  # mostly fill the hole the reader waits on
            top = min(top, r.read)
        offset = rng.randrange(lo, max(lo, top) + 1)
        if pick < 0.9:
            size = rng.randrange(0, max(0, min(400, top - offset)) + 1)
        else:
            size = rng.randrange(0, CHUNK_MAX + 2)
        data = bytearray(content(gen, offset, size))
        if data and rng.random() < 0.01:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        fin = offset + size == final if rng.random() < 0.97 else rng.random() < 0.5
        return offset, bytes(data), fin

    for _ in range(count):
        s = rng.randrange(len(streams))
        r = streams[s]
        op = rng.random()
        if (r.is_reset or r.consumed_end()) and rng.random() < 0.3:
            op = 1.0  # a finished stream is mostly reused soon
        elif r.stopped and not r.has_final and rng.random() < 0.3:
            op = 0.97  # and a stopped one learns its final size
        if op < 0.35:
            offset, data, fin = frame(s)
            name = 'check' if rng.random() < 0.1 else 'push'
            result, change = (r.check if name == 'check' else r.push)(offset, data, fin)
            out.append(f'{name} {s} {offset} {int(fin)} {hexs(data)} = {change_text(result, change)} | {r.state()}')
        elif op < 0.47:
            frames = []
            for _ in range(rng.randrange(1, 7)):
                t = rng.randrange(len(streams))
                offset, data, fin = frame(t)
                frames.append((t, offset, data[:rng.randrange(0, 200)] if rng.random() < 0.8 else data, fin))
            if rng.random() < 0.3 and frames[0][1] < U64 // 2:
                t, offset, data, fin = frames[0]
                frames.append((t, offset + len(data) // 2, data[len(data) // 2:], fin))
            needed = sum(max(0, max((o + len(d) for t, o, d, _ in frames if t == u), default=0) - streams[u].high)
                         for u in set(t for t, _, _, _ in frames))
            credit = max(0, needed + rng.randrange(-3, 4)) if rng.random() < 0.5 else rng.randrange(0, 5000)
            credit = min(credit, U64 - 1)
            result, change = check_batch(streams, frames, credit)
            if result == OK:
                for t, offset, data, fin in frames:
                    streams[t].commit(offset, data, fin)
            text = ' '.join(f'{t}:{o}:{int(f)}:{hexs(d)}' for t, o, d, f in frames)
            states = '/'.join(x.state() for x in streams)
            changes = ' '.join(str(v) for v in (change or (0, 0, 0, 0, 0)))
            out.append(f'batch {credit} {len(frames)} {text} = {result} {changes} | {states}')
        elif op < 0.65:
            capacity = rng.choice([0, 1, 7, 64, 300, 2000])
            result, data = r.do_read(capacity)
            out.append(f'read {s} {capacity} = {result} {hexs(data)} | {r.state()}')
        elif op < 0.72:
            offset = r.read + rng.randrange(-2, 400)
            capacity = rng.choice([0, 1, 50, 500])
            result, data = r.peek(max(0, offset), capacity)
            out.append(f'peek {s} {max(0, offset)} {capacity} = {result} {hexs(data)} | {r.state()}')
        elif op < 0.75:
            out.append(f'ready {s} = {int(r.ready())} | {r.state()}')
        elif op < 0.95:
            limit = r.read + r.capacity if rng.random() < 0.7 else r.limit + rng.randrange(-5, r.capacity + 5)
            limit = max(0, limit)
            result = r.extend(limit)
            out.append(f'extend {s} {limit} = {result} | {r.state()}')
        elif op < 0.96:
            reason = rng.choice([1, 2])
            result, change = r.stop(reason)
            out.append(f'stop {s} {reason} = {change_text(result, change)} | {r.state()}')
        elif op < 0.975:
            final = rng.choice([truth[s][1], r.high, min(r.limit, r.high + rng.randrange(0, 50)),
                                r.high + rng.randrange(0, 50), max(0, r.high - 1)])
            reason = rng.choice([1, 2])
            result, change = r.reset(final, reason)
            out.append(f'reset {s} {final} {reason} = {change_text(result, change)} | {r.state()}')
        else:
            limit = rng.randrange(0, r.capacity + 2)
            result = r.restart(limit)
            if result == OK:
                generation += 1
                truth[s] = [generation, rng.randrange(0, 3000)]
            out.append(f'restart {s} {limit} = {result} | {r.state()}')
    return out


class Message:
    def __init__(self, maximum):
        self.maximum = maximum
        self.reason = 0
        self.has_data = False
        self.clear(0)

    def clear(self, reason):
        self.reason = reason
        self.expected = self.header = 0
        self.staged = bytearray()
        self.ready = self.finished = False

    def state(self):
        return ' '.join(str(int(v)) for v in (
            self.reason, self.maximum, self.expected, len(self.staged), self.header, self.ready, self.finished))

    def push(self, data):
        if self.reason:
            return self.reason, 0
        if self.finished:
            return CLOSED, 0
        if self.ready:
            return BACKPRESSURE, 0
        if data:
            self.has_data = True
        used = 0
        while self.header < 4 and used < len(data):
            self.expected = self.expected * 256 + data[used]
            self.header += 1
            used += 1
        if self.header < 4:
            return OK, used
        if self.expected > self.maximum:
            self.clear(MALFORMED)
            return MALFORMED, used
        n = min(self.expected - len(self.staged), len(data) - used)
        self.staged += data[used:used + n]
        self.ready = len(self.staged) == self.expected
        return OK, used + n

    def peek(self):
        if self.reason:
            return self.reason, 0
        if not self.ready:
            return (DONE if self.finished else BACKPRESSURE), 0
        return OK, self.expected

    def read(self, capacity):
        result, size = self.peek()
        if result:
            return result, 0, b''
        if capacity < size:
            return TRUNCATED, size, b''
        payload = bytes(self.staged)
        finished = self.finished
        self.clear(0)
        self.finished = finished
        return OK, size, payload

    def finish(self):
        if self.reason:
            return self.reason
        if self.finished:
            return DUPLICATE
        if self.header and not self.ready:
            self.clear(MALFORMED)
            return MALFORMED
        self.finished = True
        return OK

    def reset(self):
        if self.reason == CANCELLED:
            return DUPLICATE
        if self.reason:
            return self.reason
        if self.finished and not self.ready:
            return DONE
        self.clear(CANCELLED)
        return OK

    def restart(self):
        live = (self.has_data and not self.finished) or self.ready or self.header
        if not self.reason and live:
            return BACKPRESSURE
        self.clear(0)
        self.has_data = False
        return OK


def message_ops(rng, count):
    out = []
    m = None
    pending = b''

    def records(maximum):
        data = bytearray()
        for _ in range(rng.randrange(1, 6)):
            size = rng.randrange(0, maximum + 1) if rng.random() < 0.95 else maximum + rng.randrange(1, 300)
            data += size.to_bytes(4, 'big') + bytes(rng.randrange(256) for _ in range(size))
        return bytes(data)

    for _ in range(count):
        if m is None or rng.random() < 0.002:
            maximum = rng.choice([0, 1, 16, 100, 700])
            m = Message(maximum)
            pending = records(maximum)
            out.append(f'create {maximum} = 0')
            continue
        op = rng.random()
        if m.ready and op < 0.45 and rng.random() < 0.6:
            op = 0.6  # mostly take a ready record before pushing again
        if op < 0.45:
            size = rng.randrange(0, 60) if rng.random() < 0.8 else len(pending)
            chunk = pending[:size]
            result, used = m.push(chunk)
            pending = pending[used:]
            out.append(f'push {hexs(chunk)} = {result} {used} | {m.state()}')
        elif op < 0.55:
            result, size = m.peek()
            out.append(f'peek = {result} {size} | {m.state()}')
        elif op < 0.75:
            capacity = rng.choice([0, 1, 8, 100, 1000])
            result, size, payload = m.read(capacity)
            out.append(f'read {capacity} = {result} {size} {hexs(payload)} | {m.state()}')
        elif op < 0.8:
            if not pending or rng.random() < 0.3:
                result = m.finish()
                out.append(f'finish = {result} | {m.state()}')
        elif op < 0.82:
            out.append(f'reset = {m.reset()} | {m.state()}')
        else:
            if m.reason or m.finished or rng.random() < 0.05:
                result = m.restart()
                if result == OK:
                    pending = records(m.maximum)
                out.append(f'restart = {result} | {m.state()}')
            elif not pending:
                pending = records(m.maximum)
    return out


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ('receive', 'message'):
        sys.exit(__doc__)
    rng = random.Random(int(sys.argv[2]))
    ops = (receive_ops if sys.argv[1] == 'receive' else message_ops)(rng, int(sys.argv[3]))
    sys.stdout.write('\n'.join(ops) + '\n')


if __name__ == '__main__':
    main()
