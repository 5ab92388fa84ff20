// The PDF and DOCX writers off the page's main thread: a long transcript takes
// seconds to lay out, and the page stays responsive meanwhile. Ended by its
// owner once idle, which hands all of its memory back.
import { writeDocx } from "./docx";
import { renderTranscriptPdf } from "./pdf-document";
import type { RenderReply, RenderRequest } from "./render-client";

async function render({ kind, args }: RenderRequest): Promise<Uint8Array> {
  if (kind === "pdf") return renderTranscriptPdf(...(args as Parameters<typeof renderTranscriptPdf>));
  return writeDocx(...(args as Parameters<typeof writeDocx>));
}

self.onmessage = async (event: MessageEvent<RenderRequest>) => {
  const { id } = event.data;
  let reply: RenderReply;
  try {
    const bytes = await render(event.data);
    reply = { id, bytes };
  } catch (e) {
    reply = { id, error: e instanceof Error ? e.message : String(e) };
  }
  if ("bytes" in reply) self.postMessage(reply, { transfer: [reply.bytes.buffer] });
  else self.postMessage(reply);
};
