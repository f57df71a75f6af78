import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { typedCall } from "../api";
import { t, type TextKey } from "../i18n";
import { Icon } from "../ui/icons";
import { modelConfigured, modelDraft } from "./logic";
import { failureText } from "./messages";
import type { KeyAction, ModelConfig } from "./types";
import { useKept, type Work } from "../app/unsaved";
import "./review.css";

/** The form as the user has it, beside the configuration it was read from. */
interface ModelForm {
  config: ModelConfig | null;
  baseUrl: string;
  modelId: string;
  action: KeyAction;
  apiKey: string;
}

const EMPTY_FORM: ModelForm = { config: null, baseUrl: "", modelId: "", action: "keep", apiKey: "" };

/** The form's fields as `c` has them, with no key typed. */
const formOf = (c: ModelConfig): ModelForm => ({
  config: c,
  baseUrl: c.baseUrl ?? "",
  modelId: c.modelId ?? "",
  action: "keep",
  apiKey: "",
});

/** The key action the form stands at: a choice it no longer offers (the key was removed)
 * falls back to the first. */
function chosenAction(f: ModelForm): KeyAction {
  const choices = keyChoices(f.config?.hasKey === true);
  return choices.some((c) => c.action === f.action) ? f.action : choices[0].action;
}

/** Whether the form differs from the configuration it was read from. */
export function modelFormChanged(f: ModelForm): boolean {
  return (
    f.baseUrl !== (f.config?.baseUrl ?? "") ||
    f.modelId !== (f.config?.modelId ?? "") ||
    f.apiKey !== "" ||
    chosenAction(f) !== chosenAction({ ...f, action: "keep" })
  );
}

const formWork = (f: ModelForm): Work | null =>
  modelFormChanged(f) ? { label: () => t("unsaved.work.modelSettings"), keeping: "kept" } : null;

// The review model lives in the evidence service. What is typed here (the key
// too) is kept in the page's memory until it is saved, so closing the settings
// and opening them again finds it; the key is dropped once it has been saved,
// and is never written to the page's storage.

/** What the key field offers: keeping or removing a key only when one is
 * saved. Without one (or before the form knows), the choice is between no key
 * and a new one; "no key" is sent as a removal, so it holds whatever the
 * service has. */
export function keyChoices(hasKey: boolean): { action: KeyAction; label: TextKey }[] {
  return hasKey
    ? [
        { action: "keep", label: "model.keyAction.keep" },
        { action: "replace", label: "model.keyAction.replace" },
        { action: "clear", label: "model.keyAction.clear" },
      ]
    : [
        { action: "clear", label: "model.keyAction.none" },
        { action: "replace", label: "model.keyAction.replace" },
      ];
}

export function ModelSettings(props: { call: (command: string, args: Record<string, unknown>) => Promise<unknown> }) {
  const api = useMemo(() => typedCall(props.call), [props.call]);
  const [form, setForm] = useKept<ModelForm>("settings:review-model", () => EMPTY_FORM, formWork);
  const { config, baseUrl, modelId, apiKey } = form;
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState<"save" | "test" | null>(null);
  // `saved`: the status tells of a save, true only while the form holds what was saved.
  const [status, setStatus] = useState<{ ok: boolean; text: string; saved?: boolean } | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const edit = (changes: Partial<ModelForm>) => setForm((f) => ({ ...f, ...changes }));

  // The configuration as the service has it; a form with changes keeps them, over the
  // fields the service answers.
  useEffect(() => {
    api("get_review_model_config", {})
      .then((c) => setForm((f) => (modelFormChanged(f) ? { ...f, config: c } : formOf(c))))
      .catch((e) => alive.current && setStatus({ ok: false, text: failureText(e) ?? t("review.error.generic") }))
      .finally(() => alive.current && setLoading(false));
  }, [api]);

  const choices = keyChoices(config?.hasKey === true);
  // Whether the form differs from what was read or saved.
  const edited = modelFormChanged(form);
  const chosen = chosenAction(form);

  const draft = () => {
    const d = modelDraft(baseUrl, modelId, chosen, apiKey);
    if ("error" in d) {
      setStatus({ ok: false, text: t("model.keyRequired") });
      return null;
    }
    return d.draft;
  };

  const save = async () => {
    const input = draft();
    if (!input) return;
    setBusy("save");
    setStatus(null);
    try {
      const c = await api("save_review_model_config", { input });
      // Saved, the form is the configuration, whether still shown or not.
      setForm(formOf(c));
      if (!alive.current) return;
      setStatus({ ok: true, text: t("model.saved", { v: c.version ?? 0 }), saved: true });
    } catch (e) {
      if (alive.current) setStatus({ ok: false, text: failureText(e, t, input.baseUrl) ?? t("review.error.generic") });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const test = async () => {
    const input = draft();
    if (!input) return;
    setBusy("test");
    setStatus(null);
    try {
      const r = await api("test_review_model_connection", { input });
      if (alive.current)
        setStatus(r.ok ? { ok: true, text: t("model.testOk") } : { ok: false, text: t("model.testNotOk") });
    } catch (e) {
      if (alive.current) setStatus({ ok: false, text: failureText(e, t, input.baseUrl) ?? t("review.error.generic") });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  return (
    <form
      class="model-form"
      aria-busy={loading || busy !== null}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <p class="muted">{t("model.intro")}</p>
      {loading && (
        <p class="model-status">
          <span class="spinner" aria-hidden="true" />
          {t("model.loading")}
        </p>
      )}
      {config && !modelConfigured(config) && <p class="muted">{t("report.error.REVIEW_MODEL_NOT_CONFIGURED")}</p>}
      {config && modelConfigured(config) && <p class="muted">{t("model.version", { v: config.version ?? 0 })}</p>}
      <label>
        {t("model.baseUrl")}
        <input
          name="baseUrl"
          type="url"
          spellcheck={false}
          placeholder="https://"
          value={baseUrl}
          onInput={(e) => edit({ baseUrl: (e.target as HTMLInputElement).value })}
        />
      </label>
      <label>
        {t("model.modelId")}
        <input
          name="modelId"
          spellcheck={false}
          value={modelId}
          onInput={(e) => edit({ modelId: (e.target as HTMLInputElement).value })}
        />
      </label>
      <label>
        {t("model.keyAction")}
        <select
          name="keyAction"
          value={chosen}
          onChange={(e) => edit({ action: (e.target as HTMLSelectElement).value as KeyAction })}
        >
          {choices.map((c) => (
            <option key={c.action} value={c.action}>
              {t(c.label)}
            </option>
          ))}
        </select>
      </label>
      {chosen === "replace" && (
        <label>
          {t("model.key")}
          <input
            name="apiKey"
            type="password"
            autocomplete="off"
            spellcheck={false}
            value={apiKey}
            onInput={(e) => edit({ apiKey: (e.target as HTMLInputElement).value })}
          />
        </label>
      )}
      {config && <p class="muted">{config.hasKey ? t("model.hasKey") : t("model.noKey")}</p>}
      <div class="model-actions">
        <button type="submit" class="primary model-save" disabled={busy !== null || loading}>
          {busy === "save" ? t("model.saving") : t("model.save")}
        </button>
        <button type="button" class="model-test" onClick={() => void test()} disabled={busy !== null || loading}>
          {busy === "test" ? t("model.testing") : t("model.test")}
        </button>
      </div>
      {status && !(status.saved && edited) && (
        <p class={"model-status" + (status.ok ? " ok" : " error-text")} role="status">
          <Icon name={status.ok ? "check" : "warning"} />
          {status.text}
        </p>
      )}
    </form>
  );
}
