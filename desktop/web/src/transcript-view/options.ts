// The view options of the transcript, each a setting of its own.
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";

export function useTranscriptOptions() {
  const bridge = useConfigBridge();
  const [lines, setLines] = useSetting("transcript.lines", undefined, bridge);
  const [textSize, setTextSize] = useSetting("transcript.textSize", undefined, bridge);
  const [textDirection, setTextDirection] = useSetting("transcript.textDirection", undefined, bridge);
  const [showTimestamps, setShowTimestamps] = useSetting("transcript.showTimestamps", undefined, bridge);
  const [showSpeakers, setShowSpeakers] = useSetting("transcript.showSpeakers", undefined, bridge);
  return {
    // A stored value of the wrong shape reads as the default.
    lines: lines === "sentences" || lines === "paragraphs" ? lines : ("original" as const),
    textSize: textSize === "sm" || textSize === "lg" ? textSize : ("md" as const),
    textDirection: textDirection === "rtl" ? ("rtl" as const) : ("ltr" as const),
    showTimestamps: showTimestamps !== false,
    showSpeakers: showSpeakers !== false,
    setLines,
    setTextSize,
    setTextDirection,
    setShowTimestamps,
    setShowSpeakers,
  };
}

export type TranscriptOptions = ReturnType<typeof useTranscriptOptions>;
