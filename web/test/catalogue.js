// A stand-in for the cloud plugin catalogue the core's brain client talks
// to (KAVO_MEDIA_BRAIN_URL): GET /v1/plugins lists `entries`, GET
// /v1/plugins/{id}/download sends the zip registered for that ID.
'use strict';

const http = require('http');

class Catalogue {
  constructor() {
    this.entries = [];
    this.zips = new Map();  // id -> Buffer
    this.seen = [];
    this.server = http.createServer((req, res) => this.Serve(req, res));
  }

  async Start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = 'http://127.0.0.1:' + this.server.address().port;
    return this.url;
  }

  Serve(req, res) {
    this.seen.push(req.method + ' ' + req.url);
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': body.length });
      res.end(body);
    };
    if (req.method === 'GET' && req.url === '/v1/plugins') {
      return send(200, 'application/json', Buffer.from(JSON.stringify({ plugins: this.entries, count: this.entries.length })));
    }
    const m = /^\/v1\/plugins\/([^/]+)\/download$/.exec(req.url);
    if (req.method === 'GET' && m && this.zips.has(decodeURIComponent(m[1]))) {
      return send(200, 'application/zip', this.zips.get(decodeURIComponent(m[1])));
    }
    send(404, 'application/json', Buffer.from(JSON.stringify({ error: { code: 'not_found', message: 'Không có plugin này' } })));
  }

  Close() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

module.exports = { Catalogue };
