export function verdict(inlineRan) {
  return inlineRan ? "csp probe: inline script ran" : "csp probe: inline script blocked";
}
