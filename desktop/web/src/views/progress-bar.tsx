// A progress block: a bar with its label and the rounded percentage; without a
// value the bar shows a moving segment instead.
// `percentInLabel`: the label already says the percentage, so it is not repeated.
export function ProgressBar({ value, label, percentInLabel = false }: { value?: number | null | undefined; label?: string | undefined; percentInLabel?: boolean }) {
  const known = typeof value === "number" && Number.isFinite(value);
  const clamped = known ? Math.min(100, Math.max(0, value)) : 0;
  return (
    <div className="flex flex-col gap-1">
      {label !== undefined || known ? (
        <div className="flex justify-between gap-2 text-sm">
          <span>{label}</span>
          {known && !percentInLabel ? <span className="tabular-nums text-muted">{Math.round(clamped)}%</span> : null}
        </div>
      ) : null}
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={known ? Math.round(clamped) : undefined}
        aria-label={label}
        className="relative h-2 overflow-hidden rounded-full bg-hover"
      >
        {known ? (
          <div className="h-full rounded-full bg-accent" style={{ width: `${clamped}%` }} />
        ) : (
          <div className="nembrosa-progress-indeterminate absolute inset-y-0 w-1/3 rounded-full bg-accent" />
        )}
      </div>
    </div>
  );
}
