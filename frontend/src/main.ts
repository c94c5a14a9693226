// Start of the page: language, alert, store and root, events, render, language listener, boot.
import "./style.css";
import { createApp } from "./app";
import { initLang } from "./i18n";
import { installAlert } from "./views/dialogs";

initLang();

// The built-in alert would block the web view; show the page's own dialog and return at once.
installAlert();

const root = document.getElementById("app");
if (!root) throw new Error("#app 容器未找到");

void createApp(root).boot();
