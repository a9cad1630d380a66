// A streamable-HTTP MCP server built on the official MCP SDK, for juvo's MCP
// client tests: one tool "echo", sessions kept by their Mcp-Session-Id. A
// request naming a session this process does not know (a session of an
// earlier run) is answered 404 "Session not found", as the transport asks
// of a server. It listens on 127.0.0.1 at the port given as its argument, or
// else at one the system picks, and prints "listening on <port>" on standard
// output once it accepts connections.
const http = require('http');
const { randomUUID } = require('crypto');
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const z = require('zod');

const transports = {};

function newServer() {
  const server = new McpServer({ name: 'sdk-test', version: '1.0.0' });
  server.tool('echo', 'Echoes its text', { text: z.string() }, async ({ text }) => ({
    content: [{ type: 'text', text: 'echo: ' + text }],
  }));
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
