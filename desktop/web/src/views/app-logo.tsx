// The application's mark, as the windows' icon shows it.
export function AppLogo({ size = 24 }: { size?: number }) {
  return <img src="favicon.svg" alt="" width={size} height={size} className="shrink-0" draggable={false} />;
}
