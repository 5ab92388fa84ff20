// The home's Record panel: the device selects and the start button, or while
// recording the level meter, the elapsed time and the stop button.
import { useEffect, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { hasPageApi, listen, type AudioDevice } from "../shell";
import { useSession } from "../session/context";
import { useSetting } from "../settings/use-setting";
import { Icon } from "../views/icons";
import { BAR_WEIGHTS, LEVEL_TICK_MS, LevelSmoother } from "./level";

export function formatElapsed(seconds: number): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

// Mounted only while recording, so its timer never runs idle.
export function LevelMeter() {
  const t = useMessages();
  const smoother = useRef<LevelSmoother | null>(null);
  smoother.current ??= new LevelSmoother(performance.now());
  const [bars, setBars] = useState<{ heights: number[]; dimmed: boolean }>(() => ({ heights: smoother.current!.bars(), dimmed: false }));
  useEffect(() => {
    const s = smoother.current!;
    let live = true;
    let stop: (() => void) | null = null;
    if (hasPageApi())
      listen("record_level", (v) => s.level(v, performance.now())).then(
        (off) => (live ? (stop = off) : off()),
        (e: unknown) => console.error("failed to listen for the recording level:", e),
      );
    const timer = setInterval(() => {
      s.tick(performance.now());
      const heights = s.bars();
      setBars((prev) => (prev.dimmed === s.dimmed && prev.heights.every((h, i) => h === heights[i]) ? prev : { heights, dimmed: s.dimmed }));
    }, LEVEL_TICK_MS);
    return () => {
      live = false;
      stop?.();
      clearInterval(timer);
    };
  }, []);
  return (
    <div role="meter" aria-label={t("audioLevel")} aria-valuemin={0} aria-valuemax={1} aria-valuenow={Number(smoother.current.shown.toFixed(2))} data-dimmed={bars.dimmed} className="flex h-5 items-end gap-1">
      {BAR_WEIGHTS.map((_, i) => (
        <span key={i} className={`w-1.5 rounded-full bg-danger ${bars.dimmed ? "opacity-50" : ""}`} style={{ height: `${bars.heights[i]}px` }} />
      ))}
    </div>
  );
}

function DeviceSelect({ label, devices, value, onChange }: { label: string; devices: AudioDevice[]; value: AudioDevice | null; onChange(d: AudioDevice | null): void }) {
  const t = useMessages();
  return (
    <label className="flex min-w-0 flex-1 flex-col gap-1 text-sm">
      <span className="text-muted">{label}</span>
      <select
        className="w-full truncate rounded-lg bg-surface px-2 py-1.5 ring-1 ring-line"
        value={value?.id ?? ""}
        onChange={(e) => onChange(devices.find((d) => d.id === e.target.value) ?? null)}
      >
        <option value="">{t("noRecord")}</option>
        {devices.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
    </label>
  );
}

export function RecordPanel() {
  const t = useMessages();
  const { recording, recordElapsed } = useSession();
  const [modelPath] = useSetting("model.path");
  const [, setHomeTab] = useSetting("ui.homeTab");
  useEffect(() => setHomeTab("record"), [setHomeTab]);
  if (recording.isRecording)
    return (
      <div data-testid="panel-record" className="flex h-64 w-full flex-col items-center justify-center gap-5 rounded-2xl bg-surface px-6 ring-1 ring-line">
        <LevelMeter />
        <span className="font-mono text-3xl tabular-nums" aria-live="off">
          {formatElapsed(recordElapsed)}
        </span>
        <button type="button" onClick={() => void recording.stopRecord()} className="flex w-full items-center justify-center gap-2 rounded-lg bg-danger px-4 py-2 font-semibold text-white">
          <Icon name="stop" size={18} />
          {t("stopRecording")}
        </button>
      </div>
    );
  const inputs = recording.devices.filter((d) => d.isInput);
  const outputs = recording.devices.filter((d) => !d.isInput);
  const ready = !!modelPath && (recording.inputDevice !== null || recording.outputDevice !== null);
  return (
    <div data-testid="panel-record" className="flex h-64 w-full flex-col justify-center gap-5 rounded-2xl bg-surface px-6 ring-1 ring-line">
      <div className="flex gap-3">
        <DeviceSelect label={t("microphone")} devices={inputs} value={recording.inputDevice} onChange={recording.setInputDevice} />
        <DeviceSelect label={t("speakers")} devices={outputs} value={recording.outputDevice} onChange={recording.setOutputDevice} />
      </div>
      <button
        type="button"
        disabled={!ready}
        onClick={() => void recording.startRecord()}
        className="flex w-full items-center justify-center gap-2 rounded-lg bg-accent px-4 py-2 font-semibold text-white disabled:opacity-50"
      >
        <Icon name="microphone" size={18} />
        {t("startRecord")}
      </button>
    </div>
  );
}
