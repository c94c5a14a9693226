// The confirm and alert dialogs. Each lives on its own at the end of the body, above the page and
// any add dialog, and outlives every rebuild of the page. Their button labels are the same in both
// languages.
import { h } from "../dom";

interface DialogParts {
  overlay: HTMLElement;
  close: () => void;
}

function openDialog(message: string, buttons: HTMLButtonElement[], onEscape: () => void, tip = ""): DialogParts {
  const box = h("div", { class: "modal confirm-modal" }, [
    h("p", { class: "confirm-message", tip: tip || undefined }, [message]),
    h("div", { class: "button-group" }, buttons),
  ]);
  const overlay = h("div", { class: "modal-overlay confirm-overlay" }, [box]);
  const onKey = (ev: KeyboardEvent) => {
    if (ev.key === "Escape") onEscape();
  };
  document.addEventListener("keydown", onKey);
  document.body.append(overlay);
  return {
    overlay,
    close: () => {
      document.removeEventListener("keydown", onKey);
      overlay.remove();
    },
  };
}

/** Asks a question; yields true for OK, false for Cancel or Escape. The focus starts on Cancel. */
export function showConfirm(message: string): Promise<boolean> {
  return new Promise((resolve) => {
    let parts: DialogParts | null = null;
    let done = false;
    const finish = (answer: boolean) => {
      if (done) return;
      done = true;
      parts?.close();
      resolve(answer);
    };
    const cancel = h("button", { type: "button", click: () => finish(false) }, ["Cancel"]);
    const ok = h("button", { type: "button", class: "primary", click: () => finish(true) }, ["OK"]);
    parts = openDialog(message, [cancel, ok], () => finish(false));
    cancel.focus();
  });
}

/**
 * Shows a message; yields once closed by OK, Escape or a click on the overlay outside the box.
 * `tip`, when given, is the message's tooltip (the agent's original text of a translated message).
 */
export function showAlert(message: string, tip = ""): Promise<void> {
  return new Promise((resolve) => {
    let parts: DialogParts | null = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      parts?.close();
      resolve();
    };
    const ok = h("button", { type: "button", class: "primary", click: finish }, ["OK"]);
    parts = openDialog(message, [ok], finish, tip);
    parts.overlay.addEventListener("click", (ev) => {
      if (ev.target === parts?.overlay) finish();
    });
    ok.focus();
  });
}

/** Replaces the page's built-in alert by the alert dialog; the call returns without waiting. */
export function installAlert(target: Window = window): void {
  target.alert = (message?: unknown) => {
    void showAlert(message === undefined || message === null ? "" : String(message));
  };
}

/** True while a confirm or alert dialog is open (they take the keyboard before anything else). */
export function dialogOpen(): boolean {
  return document.querySelector(".confirm-overlay") !== null;
}
