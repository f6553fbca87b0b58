// The seven-step first-run wizard shown before the status view: language, theme, gateway region,
// language pair and sign-in; the choices are saved when it finishes.
import { callCommand, listenEvent } from "../frame/commands";
import { errorText, setButtonBusy, showFormMessage } from "../frame/helpers";
import { applyI18n, currentUiLanguage, setUiLanguage, supportedUiLanguages, translate } from "../frame/i18n";
import { writeClipboard } from "../frame/shell";
import { applyTheme, isThemeChoice, saveTheme, type ThemeChoice } from "../frame/theme";
import { el, icon } from "../settings/dom";

export const ONBOARDING_STEP_COUNT = 7;

export const UI_LANGUAGE_NAMES: Record<string, string> = { "zh-CN": "中文", en: "English", ja: "日本語", ko: "한국어" };

export const LANGUAGE_PAIR_OPTIONS: [string, string][] = [
  ["auto", ""],
  ["zh-CN", "中文"],
  ["en", "English"],
  ["ja", "日本語"],
  ["ko", "한국어"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["ru", "Русский"],
];

interface OnboardingState {
  stepIndex: number;
  language: string;
  theme: ThemeChoice;
  region: string;
  sourceLang: string;
  targetLang: string;
  loggedIn: boolean;
  loginSkipped: boolean;
}

export interface Region {
  id?: unknown;
  name?: unknown;
  latency_ms?: unknown;
}

interface Controller {
  next(): void;
  back(): void;
  finish(): void;
  skipLogin(): void;
  setLanguage(code: string): void;
  setTheme(value: string): void;
  setRegion(id: string): void;
  setLangPair(source: string, target: string): void;
  setLoggedIn(flag: boolean): void;
}

const THEME_ICONS: Record<ThemeChoice, string[]> = {
  auto: ["M12 3.5a8.5 8.5 0 1 0 0 17z", "M12 3.5a8.5 8.5 0 0 1 0 17"],
  dark: ["M20 14.5A8.5 8.5 0 1 1 9.5 4a7 7 0 0 0 10.5 10.5z"],
  light: ["M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z", "M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"],
};

const latency = (r: Region) => (typeof r.latency_ms === "number" && Number.isFinite(r.latency_ms) ? r.latency_ms : Infinity);
const regionId = (r: Region) => (r.id === undefined || r.id === null || r.id === "" ? "auto" : String(r.id));

/** The region to select: the chosen one, else the fastest real region, else the first, else "auto". */
export function pickRegion(regions: Region[], chosen: string): string {
  if (chosen && chosen !== "auto") return chosen;
  let best: Region | undefined;
  for (const r of regions) {
    if (regionId(r) === "auto") continue;
    if (best === undefined || latency(r) < latency(best)) best = r;
  }
  if (best !== undefined) return regionId(best);
  if (regions.length > 0) return regionId(regions[0]);
  return "auto";
}

/** A region's option text: its name (else id, else the automatic label), with " (Nms)" for a latency. */
export function onboardingRegionLabel(region: Region): string {
  const name = region.name ? String(region.name) : region.id ? String(region.id) : translate("onboarding.regionAuto");
  return typeof region.latency_ms === "number" ? `${name} (${region.latency_ms}ms)` : name;
}

function requireEl(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (!found) throw new Error("onboarding DOM elements missing");
  return found;
}

function optionButton(label: string, active: boolean, onPick: (button: HTMLElement) => void, iconPaths?: string[]): HTMLElement {
  const button = el("button", { className: active ? "onboarding-option active" : "onboarding-option", attrs: { type: "button" } });
  if (iconPaths) button.append(icon("onboarding-option-icon", ...iconPaths));
  button.append(el("span", { text: label }));
  button.addEventListener("click", () => {
    for (const other of Array.from(button.parentElement?.children ?? [])) other.classList.remove("active");
    button.classList.add("active");
    onPick(button);
  });
  return button;
}

function heading(key: string): HTMLElement {
  return el("h2", { className: "onboarding-title", i18n: key });
}

function drawWelcome(content: HTMLElement): void {
  const logo = el("div", { className: "onboarding-logo" }, icon("onboarding-logo-icon", "M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-5 4.5V16A2.5 2.5 0 0 1 4 13.5z", "M8 8.5h8M8 11.5h5"));
  content.append(logo, heading("onboarding.welcomeTitle"), el("p", { className: "onboarding-subtitle", i18n: "onboarding.welcomeSubtitle" }));
}

function drawLanguage(content: HTMLElement, state: OnboardingState, c: Controller): void {
  const options = el("div", { className: "onboarding-options" });
  for (const code of supportedUiLanguages()) {
    options.append(optionButton(UI_LANGUAGE_NAMES[code] ?? code, code === state.language, () => c.setLanguage(code)));
  }
  content.append(heading("onboarding.languageTitle"), options);
}

function drawTheme(content: HTMLElement, state: OnboardingState, c: Controller): void {
  const options = el("div", { className: "onboarding-options" });
  const labels: Record<ThemeChoice, string> = { auto: "general.themeAuto", dark: "general.themeDark", light: "general.themeLight" };
  for (const value of ["auto", "dark", "light"] as ThemeChoice[]) {
    const button = optionButton(translate(labels[value]), value === state.theme, () => c.setTheme(value), THEME_ICONS[value]);
    button.querySelector("span")?.setAttribute("data-i18n", labels[value]);
    options.append(button);
  }
  content.append(heading("onboarding.themeTitle"), options);
}

function drawRegion(content: HTMLElement, state: OnboardingState, c: Controller): void {
  const list = el("select", { attrs: { id: "onboarding-region" } });
  const label = el("label", { className: "onboarding-label", i18n: "onboarding.gatewayTitle", attrs: { for: "onboarding-region" } });
  content.append(heading("onboarding.gatewayTitle"), el("div", { className: "onboarding-field" }, label, list));
  list.addEventListener("change", () => c.setRegion(list.value));
  callCommand<unknown>("get_gateway_regions")
    .then((answer) => {
      const regions = (Array.isArray(answer) ? answer : []) as Region[];
      const chosen = pickRegion(regions, state.region);
      list.replaceChildren(...regions.map((r) => el("option", { text: onboardingRegionLabel(r ?? {}), attrs: { value: regionId(r ?? {}) } })));
      if (regions.length === 0) return;
      list.value = chosen;
      c.setRegion(chosen);
    })
    .catch((e) => {
      console.error("[onboarding] failed to load gateway regions", e);
      list.replaceChildren(el("option", { i18n: "onboarding.regionAuto", attrs: { value: "auto" } }));
      list.value = "auto";
      c.setRegion("auto");
    });
}

function languageSelect(id: string, withAuto: boolean, value: string): HTMLSelectElement {
  const list = el("select", { attrs: { id } });
  for (const [code, name] of LANGUAGE_PAIR_OPTIONS) {
    if (code === "auto" && !withAuto) continue;
    list.append(code === "auto" ? el("option", { i18n: "aiService.languageAuto", attrs: { value: code } }) : el("option", { text: name, attrs: { value: code } }));
  }
  list.value = value;
  return list;
}

function drawLangPair(content: HTMLElement, state: OnboardingState, c: Controller): void {
  const source = languageSelect("onboarding-source-lang", true, state.sourceLang || "auto");
  const target = languageSelect("onboarding-target-lang", false, state.targetLang || "zh-CN");
  const update = () => c.setLangPair(source.value, target.value);
  source.addEventListener("change", update);
  target.addEventListener("change", update);
  content.append(
    heading("onboarding.langPairTitle"),
    el("p", { className: "onboarding-subtitle", i18n: "onboarding.langPairHint" }),
    el("div", { className: "onboarding-field" }, el("label", { className: "onboarding-label", i18n: "aiService.sourceLanguage", attrs: { for: source.id } }), source),
    el("div", { className: "onboarding-field" }, el("label", { className: "onboarding-label", i18n: "aiService.targetLanguage", attrs: { for: target.id } }), target),
  );
  update();
}

function drawLogin(content: HTMLElement, c: Controller): void {
  const msg = el("div", { className: "form-msg", attrs: { id: "onboarding-login-msg" } });
  const login = el("button", { className: "primary", i18n: "onboarding.loginNow", attrs: { id: "onboarding-login-btn", type: "button" } });
  const later = el("button", { className: "text-btn", i18n: "onboarding.loginLater", attrs: { id: "onboarding-skip-login-btn", type: "button" } });
  // While the sign-in waits for the browser: what it waits for, its address to copy, a cancel.
  const waitingText = el("p", { className: "onboarding-subtitle", attrs: { id: "onboarding-login-waiting-text" } });
  const url = el("input", {
    className: "account-login-url",
    attrs: { id: "onboarding-login-url", type: "text", readonly: "", spellcheck: "false", autocomplete: "off" },
  });
  url.setAttribute("aria-labelledby", waitingText.id);
  const copy = el("button", { className: "text-btn", i18n: "account.copyAddress", attrs: { id: "onboarding-copy-login-url", type: "button" } });
  const cancel = el("button", { i18n: "account.cancelLogin", attrs: { id: "onboarding-cancel-login-btn", type: "button" } });
  const waiting = el(
    "div",
    { className: "account-login-waiting", attrs: { id: "onboarding-login-waiting", role: "status" } },
    waitingText,
    el("div", { className: "account-login-address" }, url, copy),
    el("div", { className: "onboarding-login-actions" }, cancel),
  );
  waiting.hidden = true;
  let run = 0;
  let signingIn = false;
  const stopWaiting = () => {
    signingIn = false;
    waiting.hidden = true;
    setButtonBusy(login, false);
  };
  listenEvent<{ browser_opened?: unknown; url?: unknown }>("desktop-login-waiting", (e) => {
    if (!signingIn || !content.contains(waiting)) return;
    const key = e.payload?.browser_opened === false ? "account.noBrowser" : "account.waitingForBrowser";
    waitingText.setAttribute("data-i18n", key);
    waitingText.textContent = translate(key);
    url.value = typeof e.payload?.url === "string" ? e.payload.url : "";
    showFormMessage(msg, "");
    waiting.hidden = false;
  }).catch((e) => console.error("[onboarding] desktop-login-waiting listen failed:", errorText(e)));
  copy.addEventListener("click", async () => {
    try {
      await writeClipboard(url.value);
      showFormMessage(msg, translate("common.copied"), "success");
    } catch (e) {
      showFormMessage(msg, `${translate("common.error")}: ${errorText(e)}`, "error");
    }
  });
  cancel.addEventListener("click", async () => {
    ++run;
    stopWaiting();
    showFormMessage(msg, translate("account.loginCancelled"));
    try {
      await callCommand("cancel_desktop_login");
    } catch (e) {
      console.error("[onboarding] cancelling the sign-in failed:", errorText(e));
    }
  });
  login.addEventListener("click", async () => {
    const mine = ++run;
    signingIn = true;
    setButtonBusy(login, true);
    showFormMessage(msg, translate("common.loading"));
    try {
      await callCommand("start_desktop_login");
      if (mine !== run) return;
      stopWaiting();
      c.setLoggedIn(true);
    } catch (e) {
      if (mine !== run) return;
      stopWaiting();
      showFormMessage(msg, `${translate("common.error")}: ${errorText(e)}`, "error");
    }
  });
  later.addEventListener("click", () => c.skipLogin());
  content.append(
    heading("onboarding.loginTitle"),
    el("p", { className: "onboarding-subtitle", i18n: "onboarding.loginSubtitle" }),
    el("div", { className: "onboarding-login-actions" }, login, later),
    waiting,
    msg,
  );
}

function drawComplete(content: HTMLElement): void {
  content.append(
    el("div", { className: "onboarding-logo done" }, icon("onboarding-logo-icon", "M5 12.5l4.5 4.5L19 7.5")),
    heading("onboarding.completeTitle"),
    el("p", { className: "onboarding-subtitle", i18n: "onboarding.completeSubtitle" }),
    el("p", { className: "onboarding-hint", i18n: "onboarding.completeTryVideo" }),
  );
}

async function initialState(): Promise<OnboardingState> {
  let stepIndex = 0;
  try {
    const status = await callCommand<{ step?: unknown } | null>("get_onboarding_status");
    if (typeof status?.step === "number" && Number.isFinite(status.step)) {
      stepIndex = Math.min(ONBOARDING_STEP_COUNT - 1, Math.max(0, Math.trunc(status.step)));
    }
  } catch {
    console.error("[onboarding] failed to load status");
  }
  const state: OnboardingState = {
    stepIndex,
    language: currentUiLanguage(),
    theme: "auto",
    region: "auto",
    sourceLang: "auto",
    targetLang: "zh-CN",
    loggedIn: false,
    loginSkipped: false,
  };
  try {
    const s = ((await callCommand("get_settings")) ?? {}) as {
      theme?: unknown;
      asr?: { language?: unknown; tessivane_gateway?: { region?: unknown } };
      translation?: { target_language?: unknown };
    };
    if (isThemeChoice(s.theme)) state.theme = s.theme;
    const region = s.asr?.tessivane_gateway?.region;
    if (typeof region === "string" && region) state.region = region;
    if (typeof s.asr?.language === "string" && s.asr.language) state.sourceLang = s.asr.language;
    const target = s.translation?.target_language;
    if (typeof target === "string" && target) state.targetLang = target;
  } catch {
    // the initial values stay
  }
  return state;
}

async function saveChoices(state: OnboardingState): Promise<void> {
  try {
    setUiLanguage(state.language);
    applyTheme(state.theme);
    await saveTheme(state.theme);
    await callCommand("save_settings", { settings: { language: state.language } });
    if (state.region && state.region !== "auto") {
      await callCommand("save_settings", { settings: { asr: { tessivane_gateway: { region: state.region } } } });
    }
    if (state.sourceLang) await callCommand("save_settings", { settings: { asr: { language: state.sourceLang } } });
    if (state.targetLang) {
      let settings: { translation?: { provider?: unknown } } | null = null;
      try {
        settings = await callCommand("get_settings");
      } catch {
        settings = null;
      }
      const provider = typeof settings?.translation?.provider === "string" ? settings.translation.provider : "none";
      await callCommand("save_settings", { settings: { translation: { provider, target_language: state.targetLang } } });
      await callCommand("reload_translation_config").catch(() => {});
    }
  } catch (e) {
    console.error("[onboarding] failed to persist selections", e);
  }
}

export async function runOnboardingWizard(): Promise<void> {
  const wizard = requireEl("onboarding-wizard");
  const content = requireEl("onboarding-content");
  const actions = requireEl("onboarding-actions");
  const fill = requireEl("onboarding-progress-fill");
  const dots = requireEl("onboarding-dots");
  const state = await initialState();

  return new Promise<void>((resolve) => {
    const storeStep = () => {
      callCommand("set_onboarding_status", { completed: false, step: state.stepIndex }).catch(() =>
        console.error("[onboarding] failed to persist step"),
      );
    };
    const go = (index: number) => {
      state.stepIndex = index;
      storeStep();
      render();
    };
    const controller: Controller = {
      next: () => state.stepIndex < ONBOARDING_STEP_COUNT - 1 && go(state.stepIndex + 1),
      back: () => state.stepIndex > 0 && go(state.stepIndex - 1),
      finish: async () => {
        await saveChoices(state);
        try {
          await callCommand("set_onboarding_status", { completed: true, step: null });
        } catch (e) {
          console.error("[onboarding] failed to finish", e);
          return;
        }
        wizard.style.display = "none";
        resolve();
      },
      skipLogin: () => {
        state.loginSkipped = true;
        go(ONBOARDING_STEP_COUNT - 1);
      },
      setLanguage: (code) => {
        state.language = code;
        setUiLanguage(code);
        callCommand("save_settings", { settings: { language: code } }).catch((e) => console.error("[onboarding] failed to save language", e));
        applyI18n(wizard);
      },
      setTheme: (value) => {
        if (!isThemeChoice(value)) return;
        state.theme = value;
        applyTheme(value);
        saveTheme(value).catch((e) => console.error("[onboarding] failed to save theme", e));
      },
      setRegion: (id) => {
        state.region = id;
      },
      setLangPair: (source, target) => {
        state.sourceLang = source;
        state.targetLang = target;
      },
      setLoggedIn: (flag) => {
        state.loggedIn = flag;
        if (flag) go(ONBOARDING_STEP_COUNT - 1);
      },
    };

    const drawActions = () => {
      const i = state.stepIndex;
      const buttons: HTMLElement[] = [];
      if (i >= 1 && i <= 5) {
        const back = el("button", { className: "text-btn", i18n: "onboarding.back", attrs: { type: "button" } });
        back.addEventListener("click", controller.back);
        buttons.push(back);
      }
      const key = i === 0 ? "onboarding.start" : i === ONBOARDING_STEP_COUNT - 1 ? "onboarding.finish" : "onboarding.next";
      const primary = el("button", { className: "primary", i18n: key, attrs: { type: "button" } });
      primary.addEventListener("click", i === ONBOARDING_STEP_COUNT - 1 ? controller.finish : controller.next);
      buttons.push(primary);
      actions.replaceChildren(...buttons);
    };

    const render = () => {
      content.replaceChildren();
      content.className = "onboarding-content onboarding-step-enter";
      requestAnimationFrame(() => content.classList.remove("onboarding-step-enter"));
      const step = state.stepIndex;
      if (step === 0) drawWelcome(content);
      else if (step === 1) drawLanguage(content, state, controller);
      else if (step === 2) drawTheme(content, state, controller);
      else if (step === 3) drawRegion(content, state, controller);
      else if (step === 4) drawLangPair(content, state, controller);
      else if (step === 5) drawLogin(content, controller);
      else drawComplete(content);
      applyI18n(content);
      dots.replaceChildren(
        ...Array.from({ length: ONBOARDING_STEP_COUNT }, (_, k) =>
          el("button", { className: k === step ? "onboarding-dot active" : "onboarding-dot", attrs: { type: "button", disabled: "true", "aria-label": String(k + 1) } }),
        ),
      );
      fill.style.width = `${((step + 1) / ONBOARDING_STEP_COUNT) * 100}%`;
      drawActions();
    };

    wizard.style.display = "";
    render();
  });
}
