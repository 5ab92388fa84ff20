// The release notes and the privacy policy: Markdown shipped with the interface,
// drawn as React elements (never as HTML), with only the forms these documents use.
import type { ReactNode } from "react";
import { SUPPORT_ADDRESS } from "../../app/report-bug";
import { useMessages } from "../../i18n/use-messages";
import { opener } from "../../shell/plugins";
import { Dialog } from "../../views/dialog";
import privacyPolicy from "../docs/privacy-policy.md?raw";
import releaseNotes from "../docs/release-notes.md?raw";

export function stripFrontMatter(text: string): string {
  return text.replace(/^---\n[\s\S]*?\n---\n/, "");
}

export const RELEASE_NOTES = stripFrontMatter(releaseNotes);
export const PRIVACY_POLICY = privacyPolicy.replaceAll("{support}", SUPPORT_ADDRESS);

function openLink(href: string) {
  opener.openUrl(href).catch((e: unknown) => console.error("failed to open the link:", e));
}

// Links and inline code inside one line of text.
export function inline(text: string, key = ""): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /\[([^\]]+)\]\(([^)\s]+)\)|`([^`]+)`/g;
  let at = 0;
  let n = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    if (m[3] !== undefined) out.push(<code key={`${key}c${n++}`} className="rounded bg-hover px-1 text-sm">{m[3]}</code>);
    else {
      const href = m[2]!;
      out.push(
        <a
          key={`${key}a${n++}`}
          href={href}
          className="text-accent underline"
          onClick={(e) => {
            e.preventDefault();
            openLink(href);
          }}
        >
          {m[1]}
        </a>,
      );
    }
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

const cells = (row: string) => row.replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => c.trim());

export function Markdown({ text }: { text: string }) {
  const blocks: ReactNode[] = [];
  const lines = text.split("\n");
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    const k = String(i);
    if (!line.trim()) {
      i++;
    } else if (line.startsWith("# ")) {
      // The dialog's title already names the document.
      i++;
    } else if (line.startsWith("## ")) {
      blocks.push(<h3 key={k} className="mt-4 text-sm font-semibold uppercase tracking-wide text-muted">{inline(line.slice(3), k)}</h3>);
      i++;
    } else if (line.startsWith("|")) {
      const rows: string[] = [];
      while (i < lines.length && lines[i]!.startsWith("|")) rows.push(lines[i++]!);
      const [head, , ...body] = rows;
      blocks.push(
        <table key={k} className="my-2 w-full text-sm">
          <thead>
            <tr>{cells(head ?? "").map((c, j) => <th key={j} className="border-b border-line px-2 py-1 text-start">{inline(c)}</th>)}</tr>
          </thead>
          <tbody>
            {body.map((r, ri) => (
              <tr key={ri}>{cells(r).map((c, j) => <td key={j} className="border-b border-line px-2 py-1">{inline(c)}</td>)}</tr>
            ))}
          </tbody>
        </table>,
      );
    } else if (line.startsWith("- ")) {
      const items: string[] = [];
      while (i < lines.length && lines[i]!.startsWith("- ")) items.push(lines[i++]!.slice(2));
      blocks.push(<ul key={k} className="my-2 list-disc ps-5">{items.map((it, j) => <li key={j}>{inline(it, `${k}-${j}`)}</li>)}</ul>);
    } else {
      const para: string[] = [];
      while (i < lines.length && lines[i]!.trim() && !/^(#|\||- )/.test(lines[i]!)) para.push(lines[i++]!);
      blocks.push(<p key={k} className="my-2">{inline(para.join(" "), k)}</p>);
    }
  }
  return <div className="text-sm leading-relaxed">{blocks}</div>;
}

export function DocumentDialog({ title, subtitle, text, onClose }: { title: string; subtitle?: string; text: string; onClose: () => void }) {
  return (
    <Dialog open title={title} onClose={onClose} size="lg">
      {subtitle ? <p className="mb-2 text-sm text-muted">{subtitle}</p> : null}
      <div className="max-h-[70vh] overflow-auto">
        <Markdown text={text} />
      </div>
    </Dialog>
  );
}

export function ReleaseNotesDialog({ version, onClose }: { version: string; onClose: () => void }) {
  const t = useMessages();
  return <DocumentDialog title={t("settingsWhatsNew")} subtitle={t("settingsVersion", { version })} text={RELEASE_NOTES} onClose={onClose} />;
}

export function PrivacyPolicyDialog({ onClose }: { onClose: () => void }) {
  const t = useMessages();
  return <DocumentDialog title={t("settingsPrivacyPolicy")} text={PRIVACY_POLICY} onClose={onClose} />;
}
