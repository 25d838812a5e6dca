// A stand-in device service: answers GET /device/list with the body given in FAKE_LIST_BODY
// and prints its port once listening on 127.0.0.1.
'use strict';
const http = require('node:http');

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/device/list') {
    res.writeHead(Number(process.env.FAKE_LIST_STATUS || 200), { 'Content-Type': 'application/json' });
    res.end(process.env.FAKE_LIST_BODY);
    return;
  }
  res.writeHead(404);
  res.end('{"error":"not found"}');
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.resume();
process.stdin.on('end', () => server.close(() => process.exit(0)));
