// Where a click put the caret, in characters of an element's text.
import type { Caret } from "./logic";

function offsetWithin(el: HTMLElement, node: Node, offset: number): number {
  const range = document.createRange();
  range.selectNodeContents(el);
  range.setEnd(node, offset);
  return range.toString().length;
}

interface CaretDocument {
  caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
  caretRangeFromPoint?: (x: number, y: number) => Range | null;
}

function caretAt(x: number, y: number): { node: Node; offset: number } | null {
  const doc = document as unknown as CaretDocument;
  if (typeof doc.caretPositionFromPoint === "function") {
    const p = doc.caretPositionFromPoint(x, y);
    return p ? { node: p.offsetNode, offset: p.offset } : null;
  }
  if (typeof doc.caretRangeFromPoint === "function") {
    const r = doc.caretRangeFromPoint(x, y);
    return r ? { node: r.startContainer, offset: r.startOffset } : null;
  }
  return null;
}

// The selection inside the element when there is one, else the character under
// the pointer, else the end.
export function clickCaret(el: HTMLElement, point: { clientX: number; clientY: number }): Caret {
  const sel = window.getSelection();
  if (sel && sel.rangeCount > 0 && !sel.isCollapsed) {
    const range = sel.getRangeAt(0);
    if (el.contains(range.startContainer) && el.contains(range.endContainer)) {
      return { start: offsetWithin(el, range.startContainer, range.startOffset), end: offsetWithin(el, range.endContainer, range.endOffset) };
    }
  }
  const at = caretAt(point.clientX, point.clientY);
  if (at && el.contains(at.node)) {
    const o = offsetWithin(el, at.node, at.offset);
    return { start: o, end: o };
  }
  return "end";
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName);
}
