// Links in what the user typed or pasted: a link is a blank-separated word that
// parses as an http or https URL.

export function words(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== "");
}

export function isLink(word: string): boolean {
  try {
    const url = new URL(word);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

export function linksIn(text: string): string[] {
  return words(text).filter(isLink);
}

// Each link once, at its first place.
function unique(list: readonly string[]): string[] {
  return Array.from(new Set(list));
}

export interface CollectedLinks {
  queuedLinks: string[];
  audioUrl: string;
}

// The links of `text` appended to the collected ones, and the other words left
// for the input; null when the text holds no link (nothing changes then).
export function collectLinks(queuedLinks: readonly string[], text: string): CollectedLinks | null {
  const all = words(text);
  const links = all.filter(isLink);
  if (links.length === 0) return null;
  return { queuedLinks: unique([...queuedLinks, ...links]), audioUrl: all.filter((w) => !isLink(w)).join(" ") };
}

// What the Daverizezi button would fetch: the collected links, then those still in the input.
export function pendingLinks(queuedLinks: readonly string[], audioUrl: string): string[] {
  return unique([...queuedLinks, ...linksIn(audioUrl)]);
}

// The input without its links, as it stays once a download starts.
export function withoutLinks(audioUrl: string): string {
  return words(audioUrl)
    .filter((w) => !isLink(w))
    .join(" ");
}
