import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { t } from "../i18n";

/** Opens a sub-agent of the transcript around it; absent where none can be
 * opened. */
export const OpenChild = createContext<((childId: string) => void) | null>(null);

/** The sub-agent identities of a block, as buttons that open them. */
export function ChildThreadLinks(props: { ids: string[] | undefined }) {
  const open = useContext(OpenChild);
  const ids = props.ids ?? [];
  if (ids.length === 0) return null;
  return (
    <div class="child-threads">
      {t("block.childThreads")}:{" "}
      {ids.map((id) =>
        open ? (
          <button key={id} class="child-link" data-child={id} title={t("subagent.open")} onClick={() => open(id)}>
            {id}
          </button>
        ) : (
          <code key={id}>{id}</code>
        ),
      )}
    </div>
  );
}
