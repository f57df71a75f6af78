import { useRef, useState, type MutableRef } from "preact/hooks";
import { useDismiss } from "../ui/dismiss";
import { Icon } from "../ui/icons";
import { LANGS, t, type Lang } from "../i18n";
import { ModelSettings } from "../review/ModelSettings";
import { SPACINGS, THEMES, FONT_SCALE_MAX, FONT_SCALE_MIN, type DisplayPrefs, type Theme } from "../prefs";

export interface SettingsProps {
  lang: Lang;
  theme: Theme;
  prefs: DisplayPrefs;
  showInternal: boolean;
  showArchived: boolean;
  onLang: (l: Lang) => void;
  onTheme: (th: Theme) => void;
  onPrefs: (p: DisplayPrefs) => void;
  onCodexFlags: (internal: boolean, archived: boolean) => void;
  onClose: () => void;
  /** The button that opens and closes the popover. */
  opener?: MutableRef<HTMLElement | null>;
  /** The backend call of the review-model tab. */
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  /** The tab shown first, and where a change of tab is kept. */
  tab: SettingsTab;
  onTab: (tab: SettingsTab) => void;
}

export type SettingsTab = "display" | "reviewModel";
export const SETTINGS_TABS: SettingsTab[] = ["display", "reviewModel"];
export const SETTINGS_TAB_KEY = "settingsActiveTab:v1";

export function parseSettingsTab(raw: string | null): SettingsTab {
  return raw === "reviewModel" ? "reviewModel" : "display";
}

export function Settings(props: SettingsProps) {
  const [tab, setTab] = useState<SettingsTab>(props.tab);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, props.onClose, props.opener);
  const choose = (next: SettingsTab) => {
    setTab(next);
    props.onTab(next);
  };
  return (
    <div ref={box} class="settings" role="dialog" aria-label={t("settings.open")}>
      <div class="settings-head">
        <h3>{t("settings.open")}</h3>
        <button class="icon" aria-label={t("settings.close")} title={t("settings.close")} onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </div>
      <div class="settings-tabs" role="tablist">
        {SETTINGS_TABS.map((id) => (
          <button
            key={id}
            role="tab"
            class={"settings-tab-" + id}
            aria-selected={tab === id}
            onClick={() => choose(id)}
          >
            {t(id === "display" ? "settings.tab.display" : "settings.tab.reviewModel")}
          </button>
        ))}
      </div>
      {tab === "display" ? <DisplaySettings {...props} /> : <ModelSettings call={props.call} />}
    </div>
  );
}

function DisplaySettings(props: SettingsProps) {
  const p = props.prefs;
  return (
    <>
      <label>
        {t("settings.language")}
        <select
          name="lang"
          value={props.lang}
          onChange={(e) => props.onLang((e.target as HTMLSelectElement).value as Lang)}
        >
          {LANGS.map((l) => (
            <option key={l} value={l}>
              {t(`lang.${l}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("settings.theme")}
        <select
          name="theme"
          value={props.theme}
          onChange={(e) => props.onTheme((e.target as HTMLSelectElement).value as Theme)}
        >
          {THEMES.map((th) => (
            <option key={th} value={th}>
              {t(`theme.${th}`)}
            </option>
          ))}
        </select>
      </label>
      <label class="check">
        <input
          type="checkbox"
          name="showThinking"
          checked={p.showThinking}
          onChange={(e) => props.onPrefs({ ...p, showThinking: (e.target as HTMLInputElement).checked })}
        />
        {t("settings.showThinking")}
      </label>
      <label class="check">
        <input
          type="checkbox"
          name="showToolCalls"
          checked={p.showToolCalls}
          onChange={(e) => props.onPrefs({ ...p, showToolCalls: (e.target as HTMLInputElement).checked })}
        />
        {t("settings.showToolCalls")}
      </label>
      <label>
        {t("settings.fontScale")} ({Math.round(p.fontScale * 100)}%)
        <input
          type="range"
          name="fontScale"
          min={FONT_SCALE_MIN}
          max={FONT_SCALE_MAX}
          step={0.05}
          value={p.fontScale}
          onInput={(e) => props.onPrefs({ ...p, fontScale: Number((e.target as HTMLInputElement).value) })}
        />
      </label>
      <label>
        {t("settings.spacing")}
        <select
          name="spacing"
          value={p.spacing}
          onChange={(e) =>
            props.onPrefs({ ...p, spacing: (e.target as HTMLSelectElement).value as DisplayPrefs["spacing"] })
          }
        >
          {SPACINGS.map((s) => (
            <option key={s} value={s}>
              {t(`spacing.${s}`)}
            </option>
          ))}
        </select>
      </label>
      <label class="check">
        <input
          type="checkbox"
          name="codexInternal"
          checked={props.showInternal}
          onChange={(e) => props.onCodexFlags((e.target as HTMLInputElement).checked, props.showArchived)}
        />
        {t("settings.codexInternal")}
      </label>
      <label class="check">
        <input
          type="checkbox"
          name="codexArchived"
          checked={props.showArchived}
          onChange={(e) => props.onCodexFlags(props.showInternal, (e.target as HTMLInputElement).checked)}
        />
        {t("settings.codexArchived")}
      </label>
    </>
  );
}
