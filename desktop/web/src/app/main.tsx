import "../style.css";
import { createRoot } from "react-dom/client";
import { selectRootView } from "../pages/windows";
import { startInterface } from "./start";
import { Root } from "./root";

async function boot(): Promise<void> {
  await startInterface();
  const el = document.getElementById("root");
  if (!el) throw new Error("the page has no root element");
  createRoot(el).render(<Root view={selectRootView(location.search)} />);
}

boot().catch((e: unknown) => console.error("failed to start the interface:", e));
