// The export preview: one virtualized list of rows whose look depends on the format.
// HTML is shown from its parsed nodes through an allowlist, never re-injected.
import { useVirtualizer } from "@tanstack/react-virtual";
import { createElement, useMemo, useRef, type CSSProperties, type MouseEvent, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import { exportPalette, type ExportPalette, type ExportTheme, type TextDirection } from "../export/text";
import { opener } from "../shell";
import { htmlPreviewRows, isWebAddress, jsonTokens, markdownBlocks, showsHtml, type ExportPreview, type JsonTokenKind } from "./model";

const ROW_ESTIMATE = 30;
const OVERSCAN = 10;

// Elements of the generated page that the preview draws; any other element shows its text only.
const HTML_TAGS = new Set(["h1", "h2", "div", "p", "br", "article", "span", "strong", "em"]);

function htmlStyle(el: Element, palette: ExportPalette): CSSProperties | undefined {
  switch (el.tagName) {
    case "H1":
      return { textAlign: "center", color: palette.primary, fontSize: "1.5rem", fontWeight: 700, margin: "0.5rem 0" };
    case "H2":
      return { borderBottom: `1px solid ${palette.border}`, paddingBottom: ".35rem", fontSize: "1.15rem", fontWeight: 700, margin: "0.75rem 0 0.25rem" };
  }
  if (el.classList.contains("metadata")) return { fontSize: ".8rem", fontWeight: 500, color: palette.muted };
  if (el.classList.contains("segment")) return { paddingTop: 12 };
  return undefined;
}

function htmlNode(node: Node, palette: ExportPalette, key: number): ReactNode {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (!(node instanceof Element)) return null;
  const children = Array.from(node.childNodes).map((c, i) => htmlNode(c, palette, i));
  const tag = node.tagName.toLowerCase();
  if (!HTML_TAGS.has(tag)) return children;
  if (tag === "br") return <br key={key} />;
  return createElement(tag, { key, style: htmlStyle(node, palette) }, ...children);
}

const JSON_COLOURS: Record<ExportTheme, Record<JsonTokenKind, string>> = {
  light: { key: "#0550ae", string: "#116329", number: "#953800", literal: "#8250df", punctuation: "#525252", plain: "#171717" },
  dark: { key: "#79c0ff", string: "#7ee787", number: "#ffa657", literal: "#d2a8ff", punctuation: "#a3a3a3", plain: "#f5f5f5" },
};

function openWebLink(e: MouseEvent<HTMLAnchorElement>, href: string | undefined): void {
  // The preview never navigates; web addresses go to the system browser.
  e.preventDefault();
  if (isWebAddress(href)) void opener.openUrl(href).catch((err: unknown) => console.error("could not open the link:", err));
}

function markdownComponents(palette: ExportPalette): Components {
  return {
    a: ({ href, children }) => (
      <a href={href} style={{ color: palette.primary, textDecoration: "underline" }} onClick={(e) => openWebLink(e, href)}>
        {children}
      </a>
    ),
    h1: ({ children }) => <h1 style={{ fontSize: "1.5rem", fontWeight: 700, color: palette.primary }}>{children}</h1>,
    h2: ({ children }) => <h2 style={{ fontSize: "1.15rem", fontWeight: 700, borderBottom: `1px solid ${palette.border}`, paddingBottom: ".35rem" }}>{children}</h2>,
    strong: ({ children }) => <strong style={{ color: palette.muted, fontWeight: 600 }}>{children}</strong>,
  };
}

interface Row {
  key: string;
  node: ReactNode;
  dir?: TextDirection;
}

function previewRows(preview: ExportPreview): Row[] {
  const palette = exportPalette(preview.options.theme);
  const dir = preview.options.direction;
  if (showsHtml(preview.format))
    return htmlPreviewRows(preview.html ?? "").map((n, i) => ({ key: `h${i}`, node: htmlNode(n, palette, 0), dir }));
  if (preview.format === "md") {
    const components = markdownComponents(palette);
    return markdownBlocks(preview.text).map((block, i) => ({
      key: `m${i}`,
      dir,
      node: (
        <Markdown skipHtml disallowedElements={["img"]} components={components}>
          {block}
        </Markdown>
      ),
    }));
  }
  const lines = preview.text.split("\n");
  if (preview.format === "json") {
    const colours = JSON_COLOURS[preview.options.theme];
    return lines.map((line, i) => ({
      key: `j${i}`,
      dir: "ltr",
      node: (
        <pre className="font-mono text-sm whitespace-pre-wrap">
          {line === "" ? "\u00a0" : jsonTokens(line).map((t, k) => <span key={k} style={{ color: colours[t.kind] }} data-token={t.kind}>{t.text}</span>)}
        </pre>
      ),
    }));
  }
  return lines.map((line, i) => ({
    key: `t${i}`,
    dir,
    node: <pre className="font-mono text-sm whitespace-pre-wrap">{line === "" ? "\u00a0" : line}</pre>,
  }));
}

export function ExportPreviewBox({ preview, label }: { preview: ExportPreview; label: string }) {
  const rows = useMemo(() => previewRows(preview), [preview]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: OVERSCAN,
    getItemKey: (i) => rows[i]?.key ?? i,
  });
  const palette = exportPalette(preview.options.theme);
  return (
    <div
      ref={scroller}
      tabIndex={0}
      role="region"
      aria-label={label}
      data-export-preview={preview.format}
      className="h-96 overflow-auto rounded-lg p-3 ring-1 ring-line"
      style={{ background: palette.background, color: palette.foreground }}
    >
      <div style={{ height: virtualizer.getTotalSize(), position: "relative", width: "100%" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index]!;
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              data-preview-row=""
              dir={row.dir}
              className="absolute inset-x-0 top-0"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {row.node}
            </div>
          );
        })}
      </div>
    </div>
  );
}
