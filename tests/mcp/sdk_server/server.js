// A streamable-HTTP MCP server built on the official MCP SDK, for juvo's MCP
// client tests: the tools "echo" and "ping-client" (which pings the client
// and answers once the client has answered), sessions kept by their
// Mcp-Session-Id. A request naming a session this process does not know (a
// session of an earlier run) is answered 404 "Session not found", as the
// transport asks of a server.
//
//   node server.js [port [refused]]
//
// It listens on 127.0.0.1 at `port`, or at one the system picks when that
// is 0 or missing, and prints "listening on <port>" on standard output once
// it accepts connections. The first `refused` initialize requests are
// answered 503 "down", as a server still starting might.
const http = require('http');
const { randomUUID } = require('crypto');
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { EmptyResultSchema } = require('@modelcontextprotocol/sdk/types.js');
const z = require('zod');

const transports = {};
let refused = Number(process.argv[3] || 0);

function newServer() {
  const server = new McpServer({ name: 'sdk-test', version: '1.0.0' });
  server.tool('echo', 'Echoes its text', { text: z.string() }, async ({ text }) => ({
    content: [{ type: 'text', text: 'echo: ' + text }],
  }));
  server.tool('ping-client', 'Pings the client, then answers', async (extra) => {
    await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
    return { content: [{ type: 'text', text: 'the client answered' }] };
  });
  return server;
}

const httpServer = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => (body += chunk));
  req.on('end', async () => {
    let parsed;
    try {
      parsed = body ? JSON.parse(body) : undefined;
    } catch {
      parsed = undefined;
    }
    if (refused > 0 && parsed && parsed.method === 'initialize') {
      refused -= 1;
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      res.end('down');
      return;
    }
    const session = req.headers['mcp-session-id'];
    let transport = session && transports[session];
    if (session && !transport) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
      return;
    }
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => {
          transports[id] = transport;
        },
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
});

httpServer.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`listening on ${httpServer.address().port}\n`);
});
