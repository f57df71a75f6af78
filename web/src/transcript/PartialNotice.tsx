import { locale, t } from "../i18n";
import { Icon } from "../ui/icons";
import "./transcript.css";

/** Says that the backend cut what is shown below: by default a transcript, which then ends
 * with its marker, or, when `leftOut` entries from its start are left out, shows its newest
 * part and begins with it; `text` words it for another view of a session read in part. A
 * session that `grown` past what is shown offers to read it again (`onReread`). */
export function PartialNotice(props: {
  text?: "reader.partial" | "llm.partial" | "llm.partialNewest";
  leftOut?: number;
  grown?: boolean;
  onReread?: () => void;
}) {
  const left = props.leftOut ?? 0;
  return (
    <div class="partial-notice" role="status">
      <Icon name="warning" />
      <span>
        {left > 0
          ? t("reader.partialNewest", { count: left.toLocaleString(locale() ?? "en") })
          : t(props.text ?? "reader.partial")}
        {props.grown && " " + t("reader.partialGrown")}
      </span>
      {props.grown && props.onReread && <button onClick={props.onReread}>{t("reader.reload")}</button>}
    </div>
  );
}
