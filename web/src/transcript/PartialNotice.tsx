import { t } from "../i18n";
import { Icon } from "../ui/icons";
import "./transcript.css";

/** Says that the backend cut the transcript shown below, which then ends with its marker. */
export function PartialNotice() {
  return (
    <div class="partial-notice" role="status">
      <Icon name="warning" />
      <span>{t("reader.partial")}</span>
    </div>
  );
}
