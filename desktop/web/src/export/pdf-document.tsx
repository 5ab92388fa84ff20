// The PDF renderer and the document it draws: a chunk of its own, loaded on the first
// PDF export only (see pdf.ts).
import notoKufiBold from "@expo-google-fonts/noto-kufi-arabic/700Bold/NotoKufiArabic_700Bold.ttf?url";
import notoKufiRegular from "@expo-google-fonts/noto-kufi-arabic/400Regular/NotoKufiArabic_400Regular.ttf?url";
import rubikBold from "@expo-google-fonts/rubik/700Bold/Rubik_700Bold.ttf?url";
import rubikRegular from "@expo-google-fonts/rubik/400Regular/Rubik_400Regular.ttf?url";
import { Document, Font, Page, Text, View, pdf, type PageLayoutProps } from "@react-pdf/renderer";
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
  // Called each time a page is laid out around its content.
  onLayout?: (() => void) | undefined;
}

// The page number and the total sit at the foot of every page, outside the flow.
// As a page template (not a fixed node that reads the total) it keeps the
// renderer's packing pagination: content is measured once and placed page by
// page, where the flowing pagination lays the rest of the document out again
// for every page it cuts, which grows with the square of the length.
function PageWithFooter(muted: string, onLayout: (() => void) | undefined) {
  return function Layout({ children, pageNumber, totalPages }: PageLayoutProps) {
    onLayout?.();
    return (
      <>
        {children}
        <Text
          style={{
            position: "absolute",
            bottom: 24,
            left: 52,
            right: 52,
            fontSize: 9,
            color: muted,
            textAlign: "center",
            direction: "ltr",
          }}
        >
          {`${pageNumber ?? 1} / ${totalPages ?? 1}`}
        </Text>
      </>
    );
  };
}

export function TranscriptDocument({ segments, summary, options, labels, covers, onLayout }: TranscriptDocumentProps) {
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
  return (
    <Document title={title || "Transcript"}>
      <Page
        layout={PageWithFooter(palette.muted, onLayout)}
        size="A4"
        style={{ padding: 52, backgroundColor: palette.background, fontFamily: [PDF_FONT, FALLBACK_FONT] }}
      >
        {title !== "" && (
          <Text style={{ fontSize: 20, fontWeight: 700, color: palette.primary, textAlign: "center", marginBottom: 10, direction, flexShrink: 0 }}>
            <Runs text={title} covers={covers} />
          </Text>
        )}
        {both && includesTranscript(options) && <Text style={heading}><Runs text={labels.transcript} covers={covers} /></Text>}
        {lines.map((line, i) => {
          const header = stripBidiControls(exportHeaderLine(line, options));
          return (
            <View key={`l${i}`} style={block}>
              {header !== "" && (
                <Text
                  style={{ fontSize: 9, fontWeight: 700, color: palette.muted, textAlign: side, direction: "ltr", marginBottom: 3 }}
                >
                  <Runs text={header} covers={covers} />
                </Text>
              )}
              <Text style={body}>
                <Runs text={line.text.trim()} covers={covers} />
              </Text>
            </View>
          );
        })}
        {both && paragraphs.length > 0 && <Text style={heading}><Runs text={labels.summary} covers={covers} /></Text>}
        {paragraphs.map((p, i) => (
          <View key={`s${i}`} style={block}>
            <Text style={body}>
              <Runs text={p} covers={covers} />
            </Text>
          </View>
        ))}
      </Page>
    </Document>
  );
}

export async function renderTranscriptPdf(
  lines: readonly ExportLine[],
  summary: string,
  options: ExportRenderOptions,
  labels: { transcript: string; summary: string },
  onLayout?: () => void,
): Promise<Uint8Array> {
  registerPdfFonts();
  const main = Font.getFont({ fontFamily: PDF_FONT, fontWeight: 400 });
  await main.load();
  const font = main.data;
  const covers: FontCoverage | undefined = font ? (cp) => font.hasGlyphForCodePoint(cp) : undefined;
  const doc = <TranscriptDocument segments={lines} summary={summary} options={options} labels={labels} covers={covers} onLayout={onLayout} />;
  const blob = await pdf(doc).toBlob();
  return new Uint8Array(await blob.arrayBuffer());
}
