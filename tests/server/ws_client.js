// A third-party WebSocket client (the ws package) against the server:
// ping, text, a fragmented binary message, a large binary reply, clean close.
// Usage: node ws_client.js PORT. Prints one JSON line with what it saw.
'use strict';
const WebSocket = require('ws');

const port = process.argv[2];
const seen = [];
const ws = new WebSocket(`wss://127.0.0.1:${port}/`, {
  origin: 'https://node.example',
  rejectUnauthorized: false,
});

ws.on('open', () => ws.ping('node-ping'));
ws.on('pong', (data) => {
  seen.push(`pong:${data}`);
  ws.send('hello');
});
ws.on('message', (data, isBinary) => {
  if (isBinary) {
    let ok = true;
    for (let i = 0; i < data.length; i++) if (data[i] !== i % 251) ok = false;
    seen.push(`binary:${data.length}:${ok}`);
    ws.close(1000, 'bye');
    return;
  }
  const text = data.toString();
  seen.push(text);
  if (text === 'echo:hello') {
    ws.send(Buffer.from([1, 2, 3]), { binary: true, fin: false });
    ws.send(Buffer.from([4, 5]), { binary: true, fin: false });
    ws.send(Buffer.from([6]), { binary: true, fin: true });
  }
});
ws.on('close', (code) => {
  console.log(JSON.stringify({ seen, code }));
  process.exit(0);
});
ws.on('error', (e) => {
  console.error(`error: ${e.message}`);
  process.exit(1);
});
setTimeout(() => {
  console.error('timeout');
  process.exit(2);
}, 20000);
