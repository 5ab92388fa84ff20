import { Icon } from "../views/icons";

// A turning arrow for work in progress; the label, when given, is what screen readers hear.
export function Spinner({ size = 20, label }: { size?: number; label?: string }) {
  return (
    <span className="inline-flex animate-spin motion-reduce:animate-none" role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
      <Icon name="refresh" size={size} />
    </span>
  );
}
