import { useEffect, useState } from "preact/hooks";
import type { LinkState, Unlisten } from "../bridge";
import { t } from "../i18n";

/** Where the page learns whether its requests reach the backend. */
export interface LinkWatch {
  state(): LinkState;
  watch(fn: (state: LinkState) => void): Unlisten;
}

/** Says so while the page's requests do not reach the backend, instead of leaving the
 * screens at "Loading…"; it goes once they do. */
export function LinkNotice(props: { link: LinkWatch }) {
  const [state, setState] = useState<LinkState>(() => props.link.state());
  useEffect(() => {
    setState(props.link.state());
    return props.link.watch(setState);
  }, [props.link]);
  if (state === "ok") return null;
  return (
    <div class="link-notice" role="alert" data-state={state}>
      {t(state === "stalled" ? "notice.linkStalled" : "notice.linkUnreachable")}
    </div>
  );
}
