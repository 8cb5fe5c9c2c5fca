// A small MCP server written with the TypeScript SDK, for the agent
// runtime's tests: the SDK release named by the package (the current one or
// an older one still deployed, installed under an alias) decides which
// protocol revisions it speaks. Tools: echo {text}, big {bytes} (a text of
// that many bytes), roots (asks the client for its roots and returns them).
// Over Streamable HTTP each initialize opens a session of its own; the port
// is printed as "listening on <port>" once it accepts.
// Usage: node mcp_sdk_server.mjs <peer prefix> <sdk package> stdio|http
import { createRequire } from "node:module";
import http from "node:http";
import path from "node:path";
import { randomUUID } from "node:crypto";

const [prefix, sdk, transportKind] = process.argv.slice(2);
const require = createRequire(path.join(prefix, "package.json"));
const { Server } = require(`${sdk}/server/index.js`);
const types = require(`${sdk}/types.js`);

const tools = [
  { name: "echo", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
  { name: "big", inputSchema: { type: "object", properties: { bytes: { type: "integer" } } } },
  { name: "roots", inputSchema: { type: "object" } },
];

function createServer() {
  const server = new Server({ name: "sdk-test", version: "1.0.0" },
                             { capabilities: { tools: { listChanged: true }, logging: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(types.CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    let text;
    switch (request.params.name) {
      case "echo":
        text = `${args.text ?? ""} (revision ${types.LATEST_PROTOCOL_VERSION})`;
        break;
      case "big":
        text = "b".repeat(args.bytes ?? 0);
        break;
      case "roots":
        // Sent as its own request, outside this call's stream over HTTP.
        text = JSON.stringify((await server.listRoots()).roots);
        break;
      default:
        return { content: [{ type: "text", text: "unknown tool" }], isError: true };
    }
    return { content: [{ type: "text", text }] };
  });
  return server;
}

if (transportKind === "stdio") {
  const { StdioServerTransport } = require(`${sdk}/server/stdio.js`);
  await createServer().connect(new StdioServerTransport());
} else {
  const { StreamableHTTPServerTransport } = require(`${sdk}/server/streamableHttp.js`);
  const sessions = new Map();
  const listener = http.createServer(async (req, res) => {
    let body;
    if (req.method === "POST") {
      const chunks = [];
      for await (const chunk of req)
        chunks.push(chunk);
      body = JSON.parse(Buffer.concat(chunks).toString() || "null");
    }
    let transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport && req.method === "POST" && !req.headers["mcp-session-id"] && body?.method === "initialize") {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await createServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(400, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", id: null,
                               error: { code: -32000, message: "Bad Request: No valid session ID provided" } }));
      return;
    }
    await transport.handleRequest(req, res, body);
  });
  listener.listen(0, "127.0.0.1", () => console.log(`listening on ${listener.address().port}`));
}
