// The export modules as one entry: the writers, DOCX and the lazily loaded PDF.
export * from "./text";
export * from "./names";
export { renderDocx, type DocxOptions } from "./docx";
export { loadPdfRenderer, renderPdf } from "./pdf";
export * from "../transcript/model";
export * from "../media/extensions";
export * from "./auto-export";
export { shellExportIo } from "./auto-export-io";
export * from "../projects/store";
export { shellFs, shellPath } from "../shell/files";
