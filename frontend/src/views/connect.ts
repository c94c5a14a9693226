// The connect view: asks for the agent key and runs the connect action. It rebuilds itself from its
// own state; the render only makes a new one when the mode changes.
import { h, icon } from "../dom";
import { shownFailure } from "../failure";
import { getLang, setLang, t } from "../i18n";
import { ICONS } from "../icons";

export interface ConnectViewOptions {
  initialSeed: string;
  onConnect: (seed: string) => Promise<void>;
  /** Why the last session ended by itself, shown above the form until the next attempt. */
  notice?: string;
  /** Told every edit of the key field (so a language switch can keep what was typed). */
  onSeedChange?: (seed: string) => void;
}

export function createConnectView(opts: ConnectViewOptions): HTMLElement {
  const root = h("div", { class: "connect-screen" });
  let seed = opts.initialSeed;
  let busy = false;
  let error = "";
  let notice = opts.notice ?? "";
  let errorTip = ""; // the agent's own text when the error is shown translated

  const submit = async () => {
    busy = true;
    error = "";
    notice = "";
    errorTip = "";
    build();
    try {
      await opts.onConnect(seed);
      busy = false;
      build();
    } catch (err) {
      busy = false;
      const shown = shownFailure(err);
      error = shown.text;
      errorTip = shown.original;
      build();
    }
  };

  // The same language toggle as the sidebar's, in the top right corner.
  const langToggle = () =>
    h(
      "button",
      {
        type: "button",
        class: "lang-toggle connect-lang",
        tip: t("app.langSwitch"),
        click: () => setLang(getLang() === "zh" ? "en" : "zh"),
      },
      [getLang() === "zh" ? "EN" : "中"],
    );

  const buildBusy = () => {
    root.replaceChildren(
      h("div", { class: "connect-logo spinning" }, [icon(ICONS.logo, 80)]),
      h("h1", {}, [t("connect.connecting")]),
      h("p", { class: "connect-subtitle" }, [t("connect.pleaseWait")]),
    );
  };

  const buildForm = () => {
    const button = h(
      "button",
      { type: "button", class: "connect-button primary", disabled: seed === "", click: () => void submit() },
      [t("connect.connect")],
    );
    const field = h("input", {
      type: "password",
      placeholder: t("connect.placeholder"),
      value: seed,
      autocomplete: "off",
      spellcheck: "false",
      input: (ev: Event) => {
        seed = (ev.target as HTMLInputElement).value;
        button.disabled = seed === "";
        opts.onSeedChange?.(seed);
      },
      keydown: (ev: KeyboardEvent) => {
        if (ev.key === "Enter" && seed !== "") {
          ev.preventDefault();
          void submit();
        }
      },
    });
    root.replaceChildren(
      langToggle(),
      h("div", { class: "connect-logo" }, [icon(ICONS.logo, 80)]),
      h("h1", {}, [t("connect.title")]),
      h("p", { class: "connect-subtitle" }),
      h("div", { class: "connect-form" }, [
        notice !== "" &&
          h("div", { class: "notice-message", title: shownFailure(notice).original || undefined }, [
            icon(ICONS.warning, 16),
            h("span", {}, [t("connect.sessionEnded", { msg: shownFailure(notice).text })]),
          ]),
        h("div", { class: "form-group" }, [h("label", {}, [t("connect.keyLabel")]), field]),
        error !== "" &&
          h("div", { class: "error-message", tip: errorTip || undefined }, [icon(ICONS.warning, 16), h("span", {}, [error])]),
        button,
      ]),
    );
  };

  const build = () => (busy ? buildBusy() : buildForm());
  build();
  return root;
}
