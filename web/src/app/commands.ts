import type { CommandRoutes } from "../api";

/** The application's own commands. */
export interface AppCommands {
  local_video_poster: { args: Record<string, unknown>; result: never };
  window_exit_app: { args: Record<string, never>; result: null };
  data_directory: { args: Record<string, never>; result: string };
}

export const APP_ROUTES = {
  local_video_poster: "gate",
  window_exit_app: "gate",
  data_directory: "never",
} as const satisfies CommandRoutes<AppCommands>;
