// pdfkit ships no types: the part of its document the PDF writer drives itself
// (the renderer draws the rest).
declare module "pdfkit" {
  export default class PDFDocument {
    constructor(options?: Record<string, unknown>);
    on(event: "data", listener: (chunk: Uint8Array) => void): this;
    on(event: "end", listener: () => void): this;
    on(event: "error", listener: (error: Error) => void): this;
    switchToPage(n: number): unknown;
    end(): void;
  }
}
