import jsQR from "jsqr";
import { describe, expect, it } from "vitest";
import { activityLine, isUnavailable, normalizeActivity, normalizeStatus, pairingQr, QR_QUIET_ZONE, type QrMatrix } from "./handoff";

// Draws the symbol as a camera would see it (quiet zone, 4 px a module) and reads it back.
function decode(qr: QrMatrix): string | null {
  const px = 4;
  const side = (qr.size + 2 * QR_QUIET_ZONE) * px;
  const data = new Uint8ClampedArray(side * side * 4);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const r = Math.floor(y / px) - QR_QUIET_ZONE;
      const c = Math.floor(x / px) - QR_QUIET_ZONE;
      const dark = r >= 0 && c >= 0 && r < qr.size && c < qr.size && qr.dark(r, c);
      const i = (y * side + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = dark ? 0 : 255;
      data[i + 3] = 255;
    }
  }
  return jsQR(data, side, side)?.data ?? null;
}

const linkOf = (bytes: number) => {
  const head = "nembrosa:p?";
  return head + "x".repeat(bytes - head.length);
};

describe("the pairing QR code", () => {
  // Byte-mode capacities at level L: 17 bytes fit version 1, 2809 version 39, 2953 version 40.
  it.each([
    [17, 1],
    [18, 2],
    [2809, 39],
    [2810, 40],
    [2953, 40],
  ])("a %i-byte link takes version %i and decodes to the link", (bytes, version) => {
    const link = linkOf(bytes);
    const qr = pairingQr(link);
    expect(qr.version).toBe(version);
    expect(qr.size).toBe(17 + 4 * version);
    expect(decode(qr)).toBe(link);
  });

  it("counts UTF-8 bytes, not characters", () => {
    const link = "nembrosa://é" + "x".repeat(4); // 17 bytes in 16 characters
    expect(pairingQr(link).version).toBe(1);
    expect(pairingQr(link + "x").version).toBe(2);
    expect(decode(pairingQr(link))).toBe(link);
  });

  it("refuses a link longer than version 40 holds", () => {
    expect(() => pairingQr(linkOf(2954))).toThrow("QR payload too long");
  });
});

describe("handoff replies and activity", () => {
  it("reads the status leniently, snake_case too", () => {
    expect(normalizeStatus(null)).toEqual({ enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [] });
    expect(normalizeStatus({ enabled: true, endpoint_id: "e", pairing_url: "u", pairing_id: "p", devices: [{ id: "d1", name: "Pixel", pairedAt: "2026-01-02T00:00:00Z" }, { name: "no id" }, 3] })).toEqual({
      enabled: true,
      endpointId: "e",
      pairingUrl: "u",
      pairingId: "p",
      devices: [{ id: "d1", name: "Pixel", pairedAt: "2026-01-02T00:00:00Z" }],
    });
  });

  it.each([
    [null, "phoneWaitingForRecording", false, false],
    [{ state: "ready" }, "phoneWaitingForRecording", false, false],
    [{ state: "receiving" }, "phoneReceivingAudio", true, false],
    [{ state: "loading_model" }, "phoneLoadingModel", true, false],
    [{ state: "transcribing" }, "phoneTranscribing", true, false],
    [{ state: "done", savedPath: "/s/a.wav" }, "phoneTranscriptSentBack", false, false],
    [{ state: "error" }, "phoneRecordingFailed", false, true],
    [{ state: "something new" }, "phoneRecordingFailed", false, true],
  ])("activity %j reads %s", (payload, key, busy, failed) => {
    const line = activityLine(normalizeActivity(payload));
    expect(line).toEqual({ key, busy, failed, message: null });
  });

  it("lets the payload's message win and reads the done payload's snake_case", () => {
    expect(activityLine(normalizeActivity({ state: "error", message: "disk full" }))).toMatchObject({ message: "disk full", failed: true });
    expect(normalizeActivity({ state: "done", saved_path: "/s/a.m4a", model_path: "/m.bin", name: "n", segments: [] })).toMatchObject({ savedPath: "/s/a.m4a", modelPath: "/m.bin" });
  });

  it.each([
    ["Command handoff_status not found", true],
    ["Command plugin:http|fetch not allowed by ACL", true],
    ["file not found", false],
    ["unknown device", false],
    ["the pairing store is not allowed to grow", false],
    ["Command handoff_status not found: the config", false],
  ])("%j means unavailable: %s", (text, unavailable) => {
    expect(isUnavailable(text)).toBe(unavailable);
    expect(isUnavailable(new Error(text))).toBe(unavailable);
  });
});
