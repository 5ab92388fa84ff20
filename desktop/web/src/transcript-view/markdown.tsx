// Markdown written by an AI service, shown inert: raw HTML stays text, images
// show their alt text and are never fetched, and only web addresses are links,
// opened in the system browser.
import type { MouseEvent, ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import { isWebAddress } from "../export-dialog/model";
import { opener } from "../shell";

function openWebLink(e: MouseEvent<HTMLAnchorElement>, href: string): void {
  // The page itself never navigates.
  e.preventDefault();
  void opener.openUrl(href).catch((err: unknown) => console.error("could not open the link:", err));
}

const COMPONENTS: Components = {
  a: ({ href, children }) =>
    isWebAddress(href) ? (
      <a href={href} rel="noreferrer noopener" className="text-accent underline" onClick={(e) => openWebLink(e, href)}>
        {children}
      </a>
    ) : (
      <span data-inert-link="">{children}</span>
    ),
  img: ({ alt }) => (alt ? <span data-inert-image="">{alt}</span> : null),
  h1: ({ children }) => <h1 className="mb-2 mt-4 text-xl font-semibold first:mt-0">{children}</h1>,
  h2: ({ children }) => <h2 className="mb-2 mt-4 text-lg font-semibold first:mt-0">{children}</h2>,
  h3: ({ children }) => <h3 className="mb-1 mt-3 font-semibold first:mt-0">{children}</h3>,
  p: ({ children }) => <p className="my-2 first:mt-0 last:mb-0">{children}</p>,
  ul: ({ children }) => <ul className="my-2 list-disc ps-6">{children}</ul>,
  ol: ({ children }) => <ol className="my-2 list-decimal ps-6">{children}</ol>,
  blockquote: ({ children }) => <blockquote className="my-2 border-s-4 border-line ps-3 text-muted">{children}</blockquote>,
  code: ({ children }) => <code className="rounded bg-hover px-1 font-mono text-[0.9em]">{children}</code>,
  pre: ({ children }) => <pre className="my-2 overflow-auto rounded-lg bg-hover p-3 font-mono text-sm">{children}</pre>,
};

// Nothing but the two web schemes survives as an address; the link component
// decides again before anything is opened.
function keepWebAddress(url: string): string {
  return isWebAddress(url) ? url : "";
}

const BASE = "min-w-0 break-words";
const CARET = `${BASE} [&>:last-child]:after:ms-0.5 [&>:last-child]:after:animate-pulse [&>:last-child]:after:content-['▍'] motion-reduce:[&>:last-child]:after:animate-none`;

export function SafeMarkdown({ text, caret = false }: { text: string; caret?: boolean }): ReactNode {
  return (
    // The caret follows the last block's text while an answer streams in.
    <div data-markdown="" data-caret={caret ? "" : undefined} className={caret ? CARET : BASE}>
      <Markdown components={COMPONENTS} urlTransform={keepWebAddress}>
        {text}
      </Markdown>
    </div>
  );
}
