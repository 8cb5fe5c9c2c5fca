// Sequential echo calls through the MCP TypeScript SDK's own client, the
// peer of the agent runtime's MCP benchmarks: over stdio, or over Streamable
// HTTP when an endpoint URL is given. Prints calls per second.
// Usage: node mcp_sdk_echo.mjs <peer prefix> <server script> <calls> [url]
import { createRequire } from "node:module";
import path from "node:path";

const [prefix, server, count, url] = process.argv.slice(2);
const require = createRequire(path.join(prefix, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const client = new Client({ name: "bench", version: "1" });
if (url) {
  const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
} else {
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "stdio"] }));
}
const calls = Number(count);
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++)
  await client.callTool({ name: "echo", arguments: { message: "hello" } });
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log((calls / seconds).toFixed(1));
await client.close();
