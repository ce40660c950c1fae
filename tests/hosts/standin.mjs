// A scripted stand-in for an agent host's model API on 127.0.0.1: every
// request body is recorded, and each request that offers the model tools
// (a turn of the conversation, not a side request such as a title) takes
// the next step of a script. A step answers text ({ text }) or calls a tool
// ({ call: { name, args } }); `name` may be a predicate over the tool names
// the host offered, since hosts name an MCP server's tools their own way;
// `before` runs as the step is taken.
// One wire format per vendor supplies how a request reads and an answer is
// written.

import http from 'node:http';

export class StandIn {
  constructor(wire, script) {
    this.wire = wire;
    this.script = [...script];
    this.requests = []; // { method, url, body, at } of every request, `at` as performance.now()
    this.turns = []; // the normalised requests that took a step
    this.errors = [];
    // Called with each request as it comes, before it is answered.
    this.onRequest = () => {};
  }

  async listen() {
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => this.handle(req, Buffer.concat(chunks).toString('utf8'), res));
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  close() {
    this.server?.close();
    this.server?.closeAllConnections?.();
  }

  handle(req, text, res) {
    let body = {};
    try {
      body = text ? JSON.parse(text) : {};
    } catch {
      // An unreadable body is recorded as it came and gets a side answer.
      body = { unreadable: text };
    }
    this.requests.push({ method: req.method, url: req.url, body, at: performance.now() });
    this.onRequest(this.requests.at(-1));
    const request = this.wire.read(req, body);
    if (!request) {
      this.wire.side(req, body, res);
      return;
    }
    if (request.tools.length === 0) {
      this.wire.answer(res, request, { text: 'ok' });
      return;
    }
    const step = this.script.shift() ?? { text: 'Nothing more to do.' };
    let answer = step;
    if (step.call) {
      const { name } = step.call;
      const tool = typeof name === 'function' ? request.tools.find(name) : name;
      if (!tool) {
        this.errors.push(`no offered tool fits the script's call (offered: ${request.tools.join(', ')})`);
        answer = { text: 'I cannot find the tool.' };
      } else {
        answer = { call: { name: tool, args: step.call.args, id: `call_${this.turns.length}` } };
      }
    }
    // Whatever the script does meanwhile (mail that comes while the model
    // thinks) happens before the answer goes out.
    step.before?.();
    this.turns.push({ ...request, raw: JSON.stringify(body), answer });
    this.wire.answer(res, request, answer);
  }
}

// Whether an offered tool's name is zol mcp's tool `base` as the host
// names it (mcp__zol__send_message, mcp_zol_send_message, send_message).
export function mcpTool(base) {
  return (name) => name === base || name.endsWith(`__${base}`) || name.endsWith(`_${base}`) || name.endsWith(`.${base}`);
}

// How often `needle` occurs in `haystack`.
export function occurrences(haystack, needle) {
  let count = 0;
  for (let at = haystack.indexOf(needle); at !== -1; at = haystack.indexOf(needle, at + needle.length)) count += 1;
  return count;
}
