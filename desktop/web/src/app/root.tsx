import { configBridge, type ConfigBridge } from "../settings/bridge";
import { WINDOW_VIEWS, type RootView } from "../pages/windows";

export function Root({ view, bridge = configBridge }: { view: RootView; bridge?: ConfigBridge }) {
  const View = WINDOW_VIEWS[view];
  return <View bridge={bridge} />;
}
