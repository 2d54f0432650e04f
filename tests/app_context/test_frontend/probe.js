import { verdict } from "./nested/deep/verdict.js";

// Runs after the inline script would have: the title tells the test what happened.
document.title = verdict(window.zorvaInlineScriptRan === true);
