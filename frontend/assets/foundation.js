import * as bridge from "./bridge.js";
import { el, describe } from "./dom.js";

// The account page: opened by path only, never by a window of the program.
async function main() {
  const status = el("p", { class: "status", role: "status" }, "");
  document.getElementById("root").append(
    el("header", { class: "app-header" }, el("h1", {}, "Vorlan Zorva account"), status),
    el("main", {}, el("section", { class: "panel" },
      el("p", {}, "Sign-in, companies and billing are managed from the main window."),
      el("a", { href: "/index.html" }, "Back to Vorlan Zorva"))),
  );
  if (!bridge.available()) {
    status.textContent = "Native bridge unavailable.";
    return;
  }
  try {
    status.textContent = `version ${await bridge.invoke("plugin:app|version")}`;
  } catch (err) {
    status.textContent = describe(err);
  }
}

main();
