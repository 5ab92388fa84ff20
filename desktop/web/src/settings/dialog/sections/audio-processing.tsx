import { useId } from "react";
import { useMessages } from "../../../i18n/use-messages";
import { configBridge, type ConfigBridge } from "../../bridge";
import type { FfmpegOptions } from "../../keys";
import { useSetting } from "../../use-setting";
import { FieldRow, SettingsGroup, SwitchRow } from "../controls";

const FFMPEG_DEFAULTS: FfmpegOptions = { normalize_loudness: false, custom_command: null };

export const FFMPEG_HELP_PARTS = ["ffmpeg -i ", "{input}", " -ar 16000 -ac 1 -c:a pcm_s16le ", "{custom_command}", " -hide_banner -y -loglevel error"] as const;

export function AudioProcessingPage({ bridge = configBridge }: { bridge?: ConfigBridge }) {
  const t = useMessages();
  const [stored, setStored] = useSetting("transcription.ffmpegOptions", undefined, bridge);
  const o: FfmpegOptions = { ...FFMPEG_DEFAULTS, ...(stored as Partial<FfmpegOptions> | null) };
  const id = useId();
  const change = (patch: Partial<FfmpegOptions>) => setStored((c) => ({ ...FFMPEG_DEFAULTS, ...(c as Partial<FfmpegOptions> | null), ...patch }));
  return (
    <div className="flex flex-col gap-4" data-settings-page="audio-processing">
      <SettingsGroup>
        <SwitchRow label={t("settingsNormalize")} description={t("settingsNormalizeHint")} checked={o.normalize_loudness} onChange={(normalize_loudness) => change({ normalize_loudness })} />
        <FieldRow
          label={t("settingsCustomCommand")}
          htmlFor={id}
          help={
            <code dir="ltr" data-testid="ffmpeg-help" className="block text-xs">
              {FFMPEG_HELP_PARTS.map((p, i) => (
                <span key={i} className={p.startsWith("{") ? "text-accent" : undefined}>
                  {p}
                </span>
              ))}
            </code>
          }
        >
          <input
            id={id}
            dir="ltr"
            className="rounded-lg border border-line bg-surface px-2 py-1 font-mono text-sm"
            placeholder={o.normalize_loudness ? "-af loudnorm=I=-16:TP=-1.5:LRA=11" : "-af ..."}
            value={o.custom_command ?? ""}
            onChange={(e) => change({ custom_command: e.target.value ? e.target.value : null })}
          />
        </FieldRow>
      </SettingsGroup>
      <button type="button" className="self-start rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover" onClick={() => setStored({ ...FFMPEG_DEFAULTS })}>
        {t("settingsResetAudio")}
      </button>
    </div>
  );
}
