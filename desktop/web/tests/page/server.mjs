// Serves the built interface on loopback with the program's release page policy.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";

export const RELEASE_POLICY =
  "default-src 'self'; base-uri 'self'; " +
  "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost data: blob:; " +
  "font-src 'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; " +
  "media-src 'self' asset: http://asset.localhost data: blob:; object-src 'none'; " +
  "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
};

// `pages`: extra HTML documents by path (the tests' fixture pages), served with the same policy.
export async function serveDist(root, pages = {}) {
  const base = path.resolve(root);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (Object.hasOwn(pages, url.pathname)) {
      res.writeHead(200, { "Content-Type": TYPES[".html"], "Content-Security-Policy": RELEASE_POLICY });
      res.end(pages[url.pathname]);
      return;
    }
    const rel = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    const file = path.resolve(base, "." + rel);
    if (!file.startsWith(base + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": RELEASE_POLICY,
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Security-Policy": RELEASE_POLICY }).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
