import { describe, expect, it } from "vitest";
import { relativeTime } from "./relative-time";

const NOW = new Date(2026, 5, 15, 12, 0, 0);
const ago = (ms: number) => new Date(NOW.getTime() - ms);
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe("relative time", () => {
  it.each([
    ["time 0", new Date(0), ""],
    ["an unreadable date", new Date(Number.NaN), ""],
    ["a clock ahead of ours", ago(-5 * M), "just now"],
    ["59 seconds", ago(59 * S), "just now"],
    ["one minute", ago(M), "1m ago"],
    ["59 minutes 59 seconds", ago(H - S), "59m ago"],
    ["one hour", ago(H), "1h ago"],
    ["23 hours 59 minutes", ago(D - M), "23h ago"],
    ["one day", ago(D), "1d ago"],
    ["6 days 23 hours", ago(7 * D - H), "6d ago"],
    ["7 days, this year", ago(7 * D), "Jun 8"],
    ["last year", new Date(2025, 11, 31, 23, 0, 0), "Dec 31, 2025"],
  ])("%s gives %j", (_what, date, text) => {
    expect(relativeTime(date, NOW, "en-US")).toBe(text);
  });

  it("speaks the catalogue's language", () => {
    expect(relativeTime(ago(5 * M), NOW, "ar-SA")).toBe("منذ 5 د");
    expect(relativeTime(ago(3 * D), NOW, "fr-FR")).toBe("il y a 3 j");
  });
});
