// node's http module as an application uses it, for the compatibility rows.
//   node http.js server PORT FILE   GET /file answers FILE; POST /sha256
//                                   answers the hex SHA-256 of the body;
//                                   GET /close ends the connection
//   node http.js client PORT FILE   GETs /file twice over one keep-alive
//                                   agent, POSTs 1 MiB and GETs /close;
//                                   prints "ok" when every answer is right
//                                   and the connection /close ended
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');

const [mode, portText, file] = process.argv.slice(2);
const port = Number(portText);
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

function server() {
  http.createServer((req, res) => {
    // libuv closes a destroyed connection's descriptor with a raw
    // close(2): its peer must see the end all the same.
    if (req.url === '/close') {
      req.socket.destroy();
      return;
    }
    if (req.method === 'GET' && req.url === '/file') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      fs.createReadStream(file).pipe(res);
      return;
    }
    const hash = crypto.createHash('sha256');
    req.on('data', (chunk) => hash.update(chunk));
    req.on('end', () => res.end(hash.digest('hex')));
  }).listen(port, '127.0.0.1');
}

// GET /close: the server ends the connection.
function closed_by_server() {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write('GET /close HTTP/1.1\r\nHost: x\r\n\r\n'));
    s.resume();
    s.setTimeout(10000, () => s.destroy(new Error('GET /close: the connection did not end in 10 s')));
    s.on('end', () => { s.destroy(); resolve(); });
    s.on('error', reject);
  });
}

function request(agent, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
      res.on('error', reject);
    });
    req.setTimeout(20000, () => req.destroy(new Error(`${method} ${path} timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

async function client() {
  const want = sha256(fs.readFileSync(file));
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let i = 0; i < 2; i++) {
    const got = await request(agent, 'GET', '/file');
    if (sha256(got) !== want) throw new Error(`GET /file: ${got.length} bytes, not the file`);
  }
  const body = crypto.randomBytes(1 << 20);
  const answer = (await request(agent, 'POST', '/sha256', body)).toString();
  if (answer !== sha256(body)) throw new Error(`POST /sha256 answered ${answer.slice(0, 16)}`);
  agent.destroy();
  await closed_by_server();
  console.log('ok');
}

if (mode === 'server') server();
else client().catch((e) => { console.error(`${e.code || ''} ${e.message}`.trim()); process.exit(1); });
