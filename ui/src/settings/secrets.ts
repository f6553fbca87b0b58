// Show/hide buttons of the provider key fields: every key stays a password field until asked.
import { translate } from "../frame/i18n";

/** Switches a secret field between hidden and shown and labels its button for the next action. */
export function setSecretShown(field: HTMLInputElement, button: HTMLElement, shown: boolean): void {
  field.type = shown ? "text" : "password";
  const key = shown ? "account.hideToken" : "account.showToken";
  if (button.hasAttribute("data-i18n")) button.setAttribute("data-i18n", key);
  button.textContent = translate(key);
  button.setAttribute("aria-pressed", String(shown));
}

export function initSecretToggles(): void {
  for (const button of Array.from(document.querySelectorAll<HTMLElement>(".secret-toggle"))) {
    const field = document.getElementById(button.dataset.secretFor ?? "");
    if (!(field instanceof HTMLInputElement)) continue;
    setSecretShown(field, button, false);
    button.addEventListener("click", () => setSecretShown(field, button, field.type === "password"));
  }
}
