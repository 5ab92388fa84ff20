// The PDF renderer and the document it draws: a chunk of its own, loaded on the first
// PDF export only (see pdf.ts).
import notoKufiBold from "@expo-google-fonts/noto-kufi-arabic/700Bold/NotoKufiArabic_700Bold.ttf?url";
import notoKufiRegular from "@expo-google-fonts/noto-kufi-arabic/400Regular/NotoKufiArabic_400Regular.ttf?url";
import rubikBold from "@expo-google-fonts/rubik/700Bold/Rubik_700Bold.ttf?url";
import rubikRegular from "@expo-google-fonts/rubik/400Regular/Rubik_400Regular.ttf?url";
import layoutDocument from "@react-pdf/layout";
import renderLaidOut from "@react-pdf/render";
import { Document, Font, Page, Text, View, pdf, type DocumentProps, type PageLayoutProps } from "@react-pdf/renderer";
import PDFDocument from "pdfkit";
import type { ReactElement } from "react";
import type { ExportLine } from "../transcript/model";
import {
  exportHeaderLine,
  exportPalette,
  includesSummary,
  includesTranscript,
  stripBidiControls,
  summaryParagraphs,
  type ExportRenderOptions,
} from "./text";

export const PDF_FONT = "Rubik";
// Covers the Arabic-script letters Rubik lacks (Urdu and others).
const FALLBACK_FONT = "Noto Kufi Arabic";

// Whether the main font draws a code point.
export type FontCoverage = (codePoint: number) => boolean;

const ARABIC_SCRIPT = /\p{Script=Arabic}/u;

// A word of Arabic script is drawn in one font, or its letters would not join: a word
// holding a letter the main font lacks is set whole in the fallback font.
function Runs({ text, covers }: { text: string; covers: FontCoverage | undefined }) {
  const clean = stripBidiControls(text);
  if (covers === undefined || !ARABIC_SCRIPT.test(clean)) return <>{clean}</>;
  const parts = clean.split(/(\s+)/);
  return (
    <>
      {parts.map((part, i) =>
        [...part].some((ch) => ARABIC_SCRIPT.test(ch) && !covers(ch.codePointAt(0)!)) ? (
          <Text key={i} style={{ fontFamily: FALLBACK_FONT }}>
            {part}
          </Text>
        ) : (
          part
        ),
      )}
    </>
  );
}

export interface PdfFontFiles {
  regular: string;
  bold: string;
}

export interface PdfFonts {
  rubik: PdfFontFiles;
  arabic: PdfFontFiles;
}

const BUNDLED_FONTS: PdfFonts = {
  rubik: { regular: rubikRegular, bold: rubikBold },
  arabic: { regular: notoKufiRegular, bold: notoKufiBold },
};

let registered = false;

// Once per page; a later call changes nothing.
export function registerPdfFonts(fonts: PdfFonts = BUNDLED_FONTS): void {
  if (registered) return;
  Font.register({
    family: PDF_FONT,
    fonts: [
      { src: fonts.rubik.regular, fontWeight: 400 },
      { src: fonts.rubik.bold, fontWeight: 700 },
    ],
  });
  Font.register({
    family: FALLBACK_FONT,
    fonts: [
      { src: fonts.arabic.regular, fontWeight: 400 },
      { src: fonts.arabic.bold, fontWeight: 700 },
    ],
  });
  // Words stay whole: a hyphen the transcript never had would change its text.
  Font.registerHyphenationCallback((word) => [word]);
  registered = true;
}

export interface TranscriptDocumentProps {
  segments: readonly ExportLine[];
  summary: string;
  options: ExportRenderOptions;
  labels: { transcript: string; summary: string };
  // Without it every letter is taken from the first font of the page that has it.
  covers?: FontCoverage | undefined;
}

// The footer's box: centred at the foot of the page, outside the flow.
function footerStyle(muted: string) {
  return {
    position: "absolute",
    bottom: 24,
    left: 52,
    right: 52,
    fontSize: 9,
    color: muted,
    textAlign: "center",
    direction: "ltr",
  } as const;
}

const footerText = (pageNumber: number, totalPages: number) => `${pageNumber} / ${totalPages}`;

// The page number and the total sit at the foot of every page, outside the flow.
// As a page template (not a fixed node that reads the total) it keeps the
// renderer's packing pagination: content is measured once and placed page by
// page, where the flowing pagination lays the rest of the document out again
// for every page it cuts, which grows with the square of the length.
function PageWithFooter(muted: string) {
  return function Layout({ children, pageNumber, totalPages }: PageLayoutProps) {
    return (
      <>
        {children}
        <Text style={footerStyle(muted)}>{footerText(pageNumber ?? 1, totalPages ?? 1)}</Text>
      </>
    );
  };
}

// The document as a run of blocks in reading order (the title, the transcript's
// heading, a block per line, the summary's heading, a block per paragraph), each
// tagged with its index so that its fragments can be found on the laid-out pages.
interface DocumentParts {
  title: string;
  muted: string;
  page: { padding: number; backgroundColor: string; fontFamily: string[] };
  count: number;
  block: (index: number) => ReactElement;
}

const BLOCK_PROP = "data-block";

function documentParts(
  segments: readonly ExportLine[],
  summary: string,
  options: ExportRenderOptions,
  labels: { transcript: string; summary: string },
  covers: FontCoverage | undefined,
): DocumentParts {
  const palette = exportPalette(options.theme);
  const rtl = options.direction === "rtl";
  const direction = rtl ? "rtl" : "ltr";
  const side = rtl ? "right" : "left";
  const title = options.title.trim();
  const both = options.content === "both";
  const paragraphs = includesSummary(options) ? summaryParagraphs(summary) : [];
  const lines = includesTranscript(options)
    ? segments.filter((line) => typeof line.text === "string" && line.text.trim() !== "")
    : [];
  const heading = {
    fontSize: 13,
    fontWeight: 700,
    color: palette.foreground,
    textAlign: side,
    direction,
    marginTop: 18,
    marginBottom: 2,
    // A page holds what fits at full height: nothing is squeezed to make room.
    flexShrink: 0,
  } as const;
  const block = { marginTop: 12, flexShrink: 0 } as const;
  const body = { fontSize: 11, lineHeight: 1.45, color: palette.foreground, textAlign: side, direction } as const;
  const titleBlock = (tag: number) => (
    <Text key={tag} {...{ [BLOCK_PROP]: tag }} style={{ fontSize: 20, fontWeight: 700, color: palette.primary, textAlign: "center", marginBottom: 10, direction, flexShrink: 0 }}>
      <Runs text={title} covers={covers} />
    </Text>
  );
  const headingBlock = (text: string) => (tag: number) => (
    <Text key={tag} {...{ [BLOCK_PROP]: tag }} style={heading}>
      <Runs text={text} covers={covers} />
    </Text>
  );
  const lineBlock = (i: number) => (tag: number) => {
    const line = lines[i]!;
    const header = stripBidiControls(exportHeaderLine(line, options));
    return (
      <View key={tag} {...{ [BLOCK_PROP]: tag }} style={block}>
        {header !== "" && (
          <Text style={{ fontSize: 9, fontWeight: 700, color: palette.muted, textAlign: side, direction: "ltr", marginBottom: 3 }}>
            <Runs text={header} covers={covers} />
          </Text>
        )}
        <Text style={body}>
          <Runs text={line.text.trim()} covers={covers} />
        </Text>
      </View>
    );
  };
  const paragraphBlock = (i: number) => (tag: number) => (
    <View key={tag} {...{ [BLOCK_PROP]: tag }} style={block}>
      <Text style={body}>
        <Runs text={paragraphs[i]!} covers={covers} />
      </Text>
    </View>
  );
  // Runs of blocks of one kind, in order: [how many, the block at a place in the run].
  const runs: [number, (i: number) => (tag: number) => ReactElement][] = [
    [title !== "" ? 1 : 0, () => titleBlock],
    [both && includesTranscript(options) ? 1 : 0, () => headingBlock(labels.transcript)],
    [lines.length, lineBlock],
    [both && paragraphs.length > 0 ? 1 : 0, () => headingBlock(labels.summary)],
    [paragraphs.length, paragraphBlock],
  ];
  return {
    title: title || "Transcript",
    muted: palette.muted,
    page: { padding: 52, backgroundColor: palette.background, fontFamily: [PDF_FONT, FALLBACK_FONT] },
    count: runs.reduce((sum, [n]) => sum + n, 0),
    block(index) {
      let at = index;
      for (const [n, make] of runs) {
        if (at < n) return make(at)(index);
        at -= n;
      }
      throw new RangeError(`no block ${index}`);
    },
  };
}

const blocksOf = (parts: DocumentParts, first: number, end: number) =>
  Array.from({ length: end - first }, (_, i) => parts.block(first + i));

// The whole document as one tree: what the pieced writer below reproduces page for page.
export function TranscriptDocument({ segments, summary, options, labels, covers }: TranscriptDocumentProps) {
  const parts = documentParts(segments, summary, options, labels, covers);
  return (
    <Document title={parts.title}>
      <Page layout={PageWithFooter(parts.muted)} size="A4" style={parts.page}>
        {blocksOf(parts, 0, parts.count)}
      </Page>
    </Document>
  );
}

// Blocks laid out at once. A piece's layout is garbage once drawn, but the engine
// collects it late, so the page's peak follows the piece's size; each piece lays
// out again about one page (the one it stops at), one in sixteen at this size.
export const PIECE_BLOCKS = 300;
// Footers laid out at once: a few hundred bytes each.
const FOOTER_PAGES = 500;

// What the piecing needs of a laid-out page: its blocks in order and, when its
// last block goes on over the break, the room that block had here (the
// renderer pins a split part's height to the rest of the page) and what of it
// the page holds.
export interface PageSummary {
  blocks: number[];
  last?: { room: number; parts: string } | undefined;
}

// Where the next piece starts: at a block, after a spacer as tall as what stood
// above that block on its page, so that the block breaks there as it did; the
// page the spacer stands on is then dropped (`parts` says what it must hold).
export interface Restart {
  block: number;
  spacer: number;
  parts?: string | undefined;
}

// Where a piece's pages stop: before its last page (the last but one of the
// piece, whose own last page may lack what the next blocks would add) that
// starts either with a block of its own or with the rest of a block that
// began on the page before. Up to there every page holds what it holds in the
// whole document, since a page is filled from what follows its start only.
// Undefined when no page qualifies: the piece is too short to tell.
export function pieceCut(
  pages: readonly PageSummary[],
  from: number,
  height: number,
): { keep: number; next: Restart } | undefined {
  for (let p = pages.length - 1; p > from; p--) {
    const block = pages[p]!.blocks[0];
    const before = pages[p - 1]!;
    if (block === undefined) continue;
    if (block !== before.blocks.at(-1)) return { keep: p, next: { block, spacer: 0 } };
    const began = p - 1 === 0 || pages[p - 2]!.blocks.at(-1) !== block;
    if (began && before.last) return { keep: p, next: { block, spacer: height - before.last.room, parts: before.last.parts } };
  }
  return undefined;
}

// The renderer's own objects, typed as far as this file uses them.
type LaidOut = Awaited<ReturnType<typeof layoutDocument>>;
type LaidOutPage = NonNullable<LaidOut["children"]>[number];
interface LaidOutNode {
  type: string;
  props?: Record<string, unknown>;
  style?: { height?: unknown };
  box?: { marginTop?: number; height?: number; paddingTop?: number; paddingBottom?: number };
  lines?: unknown[];
  children?: LaidOutNode[];
}
const layoutPages = layoutDocument as unknown as (doc: unknown, fonts: typeof Font) => Promise<LaidOut>;

// What a part of a block holds: its nodes and each text's number of lines.
const partsOf = (node: LaidOutNode): string =>
  node.lines ? `${node.type}${node.lines.length}` : `${node.type}(${(node.children ?? []).map(partsOf).join(",")})`;

export function summarize(page: LaidOutPage): PageSummary {
  const nodes = ((page as { children?: LaidOutNode[] }).children ?? []).filter((node) => typeof node.props?.[BLOCK_PROP] === "number");
  const last = nodes.at(-1);
  const pinned = last?.style?.height;
  return {
    blocks: nodes.map((node) => node.props![BLOCK_PROP] as number),
    last: last && typeof pinned === "number" ? { room: pinned + (last.box?.marginTop ?? 0), parts: partsOf(last) } : undefined,
  };
}

// The flow's height on a page: the page less its padding.
const flowHeight = (page: LaidOutPage): number => {
  const box = (page as unknown as LaidOutNode).box ?? {};
  return (box.height ?? 0) - (box.paddingTop ?? 0) - (box.paddingBottom ?? 0);
};

// The renderer's tree of elements, as the reconciler builds it for the layout.
const elementTree = (doc: ReactElement<DocumentProps>): unknown => pdf(doc).container.document;

// Draws laid-out pages into a document that stays open. `onto` (when given)
// names the page of the document each laid-out page is drawn onto, in place
// of a new one.
function draw(ctx: PDFDocument, laid: LaidOut, onto?: () => number): void {
  const own = ctx as unknown as Record<string, unknown>;
  own.end = () => ctx;
  if (onto) own.addPage = () => (ctx.switchToPage(onto()), ctx);
  try {
    renderLaidOut(ctx as unknown as Parameters<typeof renderLaidOut>[0], laid);
  } finally {
    delete own.end;
    delete own.addPage;
  }
}

// pdfkit's buffered pages, as far as this file reaches into them.
interface BufferedPages {
  _pageBuffer?: { content?: { buffer?: unknown }; end(): void }[];
  _pageBufferStart?: number;
  endPageMarkings?: (page: unknown) => void;
}

// A page's drawing is kept as one small array per operator until the page is
// written (after its footer, at the end): joined once the page is drawn, it
// takes a tenth of that.
function compactPages(ctx: PDFDocument, from: number): void {
  const { _pageBuffer: pages = [], _pageBufferStart: start = 0 } = ctx as unknown as BufferedPages;
  for (const page of pages.slice(from - start)) {
    const content = page.content;
    if (!content || !Array.isArray(content.buffer) || content.buffer.length < 2) continue;
    const parts = content.buffer as Uint8Array[];
    const joined = new Uint8Array(parts.reduce((sum, c) => sum + c.length, 0));
    let at = 0;
    for (const c of parts) {
      joined.set(c, at);
      at += c.length;
    }
    content.buffer = [joined];
  }
}

// Writes out (compressed) the first `count` buffered pages, as pdfkit's own
// flush does for all of them at the end: a batch at a time, so the garbage the
// compression leaves is collected between batches.
function writePages(ctx: PDFDocument, count: number): void {
  const own = ctx as unknown as BufferedPages;
  if (!own._pageBuffer || own._pageBufferStart === undefined || !own.endPageMarkings) return;
  const pages = own._pageBuffer.splice(0, count);
  own._pageBufferStart += pages.length;
  for (const page of pages) {
    own.endPageMarkings(page);
    page.end();
  }
}

// A restart's spacer is set by the layout's own arithmetic (in single precision):
// should the block then break elsewhere, the spacer is moved by a hair and the
// piece laid out again.
const NUDGES = [0, -1e-3, 1e-3];

// For tests: smaller pieces cross more piece boundaries; the hooks see each page
// laid out and each place a piece starts.
export interface PdfTuning {
  pieceBlocks?: number;
  onPage?: () => void;
  onRestart?: (restart: Restart) => void;
}

// Lays out and draws the document piece by piece into one file, so that only one
// piece's layout is ever held (the whole document's is some 45 KB a line). The
// footers, which need the total, are drawn onto the kept pages at the end.
async function renderPieces(parts: DocumentParts, { pieceBlocks = PIECE_BLOCKS, onPage, onRestart }: PdfTuning): Promise<Uint8Array> {
  const ctx = new PDFDocument({
    compress: true,
    displayTitle: true,
    autoFirstPage: false,
    bufferPages: true,
    info: { Title: parts.title, Creator: "react-pdf", Producer: "react-pdf", CreationDate: new Date() },
  });
  const chunks: Uint8Array[] = [];
  const done = new Promise<void>((resolve, reject) => {
    ctx.on("data", (chunk: Uint8Array) => chunks.push(chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk)));
    ctx.on("end", () => resolve());
    ctx.on("error", reject);
  });
  let restart: Restart = { block: 0, spacer: 0 };
  let size = pieceBlocks;
  let nudge = 0;
  let total = 0;
  for (;;) {
    const end = Math.min(parts.count, restart.block + size);
    const spacer = restart.spacer + NUDGES[nudge]!;
    const doc = (
      <Document>
        <Page size="A4" style={parts.page} experimentalPagination>
          {spacer > 0 && <View wrap={false} style={{ height: spacer, flexShrink: 0 }} />}
          {blocksOf(parts, restart.block, end)}
        </Page>
      </Document>
    );
    const laid = await layoutPages(elementTree(doc), Font);
    const pages = laid.children ?? [];
    for (let i = 0; i < pages.length; i++) onPage?.();
    const summaries = pages.map(summarize);
    // The page the spacer stands on was drawn with the piece before.
    const from = restart.parts === undefined ? 0 : 1;
    if (from === 1 && summaries[0]?.last?.parts !== restart.parts) {
      if (++nudge === NUDGES.length) throw new Error(`the PDF's pages could not be joined at block ${restart.block}`);
      continue;
    }
    nudge = 0;
    const cut = end === parts.count ? { keep: pages.length, next: undefined } : pieceCut(summaries, from, flowHeight(pages[0]!));
    if (cut === undefined) {
      size *= 2;
      continue;
    }
    draw(ctx, { ...laid, children: pages.slice(from, cut.keep) });
    compactPages(ctx, total);
    total += cut.keep - from;
    if (cut.next === undefined) break;
    restart = cut.next;
    onRestart?.(restart);
    size = pieceBlocks;
    // A turn of the event loop between pieces: the engine's timed collection runs
    // there, where a piece's layout, now garbage, would otherwise pile up.
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  const { fontFamily, padding } = parts.page;
  for (let from = 0; from < total; from += FOOTER_PAGES) {
    const count = Math.min(FOOTER_PAGES, total - from);
    // Pages of the same size and padding with the footer alone, drawn over the kept ones.
    const doc = (
      <Document>
        {Array.from({ length: count }, (_, i) => (
          <Page key={i} size="A4" style={{ padding, fontFamily }}>
            <Text style={footerStyle(parts.muted)}>{footerText(from + i + 1, total)}</Text>
          </Page>
        ))}
      </Document>
    );
    let page = from;
    draw(ctx, await layoutPages(elementTree(doc), Font), () => page++);
    writePages(ctx, count);
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  ctx.end();
  await done;
  const out = new Uint8Array(chunks.reduce((sum, c) => sum + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// The letters the main font draws, once its file is loaded.
export async function mainFontCoverage(): Promise<FontCoverage | undefined> {
  registerPdfFonts();
  const main = Font.getFont({ fontFamily: PDF_FONT, fontWeight: 400 });
  await main.load();
  const font = main.data;
  return font ? (cp) => font.hasGlyphForCodePoint(cp) : undefined;
}

export async function renderTranscriptPdf(
  lines: readonly ExportLine[],
  summary: string,
  options: ExportRenderOptions,
  labels: { transcript: string; summary: string },
  tuning: PdfTuning = {},
): Promise<Uint8Array> {
  const covers = await mainFontCoverage();
  return renderPieces(documentParts(lines, summary, options, labels, covers), tuning);
}
