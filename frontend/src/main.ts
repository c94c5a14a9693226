// Start of the page: language, alert, store and root, events, render, language listener, boot.
import "./style.css";
import { createApp } from "./app";
import { initLang } from "./i18n";
import { installTooltips } from "./tooltip";
import { installAlert } from "./views/dialogs";

initLang();

// The built-in alert would block the web view; show the page's own dialog and return at once.
installAlert();

// Tooltips drawn by the page, following the element under the pointer as the page changes.
installTooltips();

const root = document.getElementById("app");
if (!root) throw new Error("#app 容器未找到");

void createApp(root).boot();
