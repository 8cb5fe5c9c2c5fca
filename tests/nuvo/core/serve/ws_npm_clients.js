// npm's ws package as a client of the ws servers, one mode per argument;
// node finds the package through NODE_PATH.
//   limit PORT SIZE RUNS  each run sends one binary message of SIZE bytes
//                         over the server's limit and must see Close 1009
//                         (not a reset) while still sending
//   echo PORT SIZE        text and binary messages of SIZE bytes come back
//                         whole, then Close 1000
// Prints OK on success, else FAIL and the reason, and exits 1.
'use strict';
const WebSocket = require('ws');

function fail(text) {
  console.log('FAIL ' + text);
  process.exit(1);
}

function open(port) {
  return new WebSocket(`ws://127.0.0.1:${port}/chat`, { maxPayload: 0 });
}

// The close code of one connection that sends a message over the limit.
function overLimit(port, size) {
  return new Promise((resolve) => {
    const ws = open(port);
    ws.on('open', () => ws.send(Buffer.alloc(size, 0x6c)));
    ws.on('message', () => fail('a message over the limit was answered'));
    ws.on('error', () => {});
    ws.on('close', (code) => resolve(code));
  });
}

async function limit(port, size, runs) {
  const codes = [];
  for (let i = 0; i < runs; i++) codes.push(await overLimit(port, size));
  if (codes.some((c) => c !== 1009)) fail('close codes ' + codes.join(' '));
}

function echo(port, size) {
  return new Promise((resolve) => {
    const ws = open(port);
    const text = 'é'.repeat(size >> 1) + 'x'.repeat(size & 1);
    const data = Buffer.alloc(size);
    for (let i = 0; i < size; i++) data[i] = (i * 31 + 7) & 0xff;
    const want = [text, data];
    ws.on('open', () => want.forEach((m) => ws.send(m)));
    ws.on('message', (got, binary) => {
      const expected = want.shift();
      const same = binary ? Buffer.compare(got, expected) === 0 : got.toString() === expected;
      if (!same) fail(`${binary ? 'binary' : 'text'} echo of ${size} bytes: ${got.length} bytes back`);
      if (want.length === 0) ws.close(1000);
    });
    ws.on('error', (e) => fail('echo: ' + e.message));
    ws.on('close', (code) => (code === 1000 && want.length === 0 ? resolve() : fail('echo closed ' + code)));
  });
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  const [port, size, runs] = args.map(Number);
  if (mode === 'limit') await limit(port, size, runs);
  else if (mode === 'echo') await echo(port, size);
  else fail('unknown mode ' + mode);
  console.log('OK');
}

main();
