// Language choice, the text lookup and the language switch.
import { EN_TEXTS, ZH_TEXTS } from "./texts";

export type Lang = "en" | "zh";

export const LANG_STORAGE_KEY = "qeltodesktop_lang";

const TABLES: Record<Lang, Record<string, string>> = { en: EN_TEXTS, zh: ZH_TEXTS };

type LangListener = (lang: Lang) => void;

let currentLang: Lang = "en";
const listeners: LangListener[] = [];

function readStoredLang(): string | null {
  try {
    return window.localStorage.getItem(LANG_STORAGE_KEY);
  } catch {
    return null; // storage may be unavailable (disabled, or an opaque origin)
  }
}

/** The language the page starts in: the stored choice, else the browser's, else English. */
export function detectLang(): Lang {
  const stored = readStoredLang();
  if (stored === "en" || stored === "zh") return stored;
  const nav = typeof navigator !== "undefined" ? navigator.language : undefined;
  if (typeof nav === "string" && nav.startsWith("zh")) return "zh";
  return "en";
}

/** Chooses the start language; writes nothing to storage. */
export function initLang(): Lang {
  currentLang = detectLang();
  return currentLang;
}

export function getLang(): Lang {
  return currentLang;
}

export function setLang(lang: Lang): void {
  if (lang === currentLang) return;
  currentLang = lang;
  try {
    window.localStorage.setItem(LANG_STORAGE_KEY, lang);
  } catch (err) {
    console.warn("保存语言失败:", err);
  }
  for (const listener of [...listeners]) listener(lang);
}

/** Adds a language listener; the returned function removes it again. */
export function onLangChange(listener: LangListener): () => void {
  listeners.push(listener);
  return () => {
    const i = listeners.indexOf(listener);
    if (i >= 0) listeners.splice(i, 1);
  };
}

/**
 * The text of `key` in the current language, falling back to English and then to the key itself.
 * Each parameter replaces the first "{name}" of its name; other placeholders stay as they are.
 */
export function t(key: string, params?: Record<string, unknown>): string {
  let text = TABLES[currentLang][key] ?? TABLES.en[key] ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      const mark = `{${name}}`;
      const at = text.indexOf(mark);
      // Spliced by hand: String.replace would read "$&" and friends in the value as patterns.
      if (at >= 0) text = text.slice(0, at) + String(value) + text.slice(at + mark.length);
    }
  }
  return text;
}
