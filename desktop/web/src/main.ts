// The loader: records refused loads, then pulls in the interface and its stylesheet.
export {};
interface CspViolation {
  directive: string;
  blocked: string;
  source: string;
}

declare global {
  interface Window {
    __cspViolations?: CspViolation[];
  }
}

window.__cspViolations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__cspViolations?.push({
    directive: e.effectiveDirective,
    blocked: e.blockedURI,
    source: `${e.sourceFile}:${e.lineNumber}`,
  });
  console.error("[csp] blocked", e.effectiveDirective, e.blockedURI);
});

// The stylesheet stops every animation while the window is not shown.
const markHidden = () => document.documentElement.toggleAttribute("data-hidden", document.hidden);
document.addEventListener("visibilitychange", markHidden);
markHidden();

void import("./app/main");
