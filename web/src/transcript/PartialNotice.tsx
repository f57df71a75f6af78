import { t } from "../i18n";
import { Icon } from "../ui/icons";
import "./transcript.css";

/** Says that the backend cut what is shown below: by default a transcript, which then ends
 * with its marker; `text` words it for another view of a session read in part. */
export function PartialNotice(props: { text?: "reader.partial" | "llm.partial" }) {
  return (
    <div class="partial-notice" role="status">
      <Icon name="warning" />
      <span>{t(props.text ?? "reader.partial")}</span>
    </div>
  );
}
