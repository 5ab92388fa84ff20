// The views of the main window by path, drawn in the main layout's content area;
// a new view is a page and a row here.
import type { ComponentType } from "react";
import { HomePage } from "./home";

export interface MainRoute {
  path: `/${string}`;
  View: ComponentType;
}

export const MAIN_ROUTES: readonly [MainRoute, ...MainRoute[]] = [{ path: "/", View: HomePage }];

// The route of a page path. The program opens the page as "/index.html", which is "/";
// a path no route has falls back to the first.
export function matchMainRoute(pathname: string): MainRoute {
  const path = pathname === "/index.html" ? "/" : pathname;
  return MAIN_ROUTES.find((r) => r.path === path) ?? MAIN_ROUTES[0];
}
