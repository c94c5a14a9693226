// Turns the rejection value of a failed operation into a text to show or log.
import { agentText, type ShownText } from "./agent_text";
import { getLang } from "./i18n";
import { t } from "./i18n";

export function failureText(value: unknown): string {
  if (value === undefined || value === null) return t("app.unknownError");
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (typeof value === "object") {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      const json = JSON.stringify(value);
      if (typeof json === "string") return json;
    } catch {
      // cyclic or otherwise unwritable: fall through to the plain form
    }
    return String(value);
  }
  return String(value);
}

/** The failure text as the page shows it: an agent message in the UI's language, original kept. */
export function shownFailure(value: unknown): ShownText {
  return agentText(failureText(value), getLang());
}
