// Builds the rows that show outside values: text and attributes are set through DOM calls only.
import { translate } from "../frame/i18n";
import { errorText, showFormMessage } from "../frame/helpers";

interface ElementSpec {
  className?: string;
  text?: string;
  i18n?: string;
  attrs?: Record<string, string>;
  dataset?: Record<string, string>;
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  spec: ElementSpec = {},
  ...children: Node[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (spec.className) node.className = spec.className;
  if (spec.i18n) {
    node.setAttribute("data-i18n", spec.i18n);
    node.textContent = translate(spec.i18n);
  } else if (spec.text !== undefined) {
    node.textContent = spec.text;
  }
  for (const [name, value] of Object.entries(spec.attrs ?? {})) node.setAttribute(name, value);
  for (const [name, value] of Object.entries(spec.dataset ?? {})) node.dataset[name] = value;
  node.append(...children);
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";

/** A 24-unit stroke icon from path data. */
export function icon(className: string, ...paths: string[]): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", className);
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

/** "Error: <text>" as an error message. */
export function showError(msg: Element | null, error: unknown): void {
  showFormMessage(msg, `${translate("common.error")}: ${errorText(error)}`, "error");
}

/** Selects the option with this value, or leaves the list without a choice when it has none. */
export function selectValue(select: HTMLSelectElement | null, value: string): void {
  if (!select) return;
  select.value = value;
  if (select.value !== value) select.selectedIndex = -1;
}

export function setRowShown(id: string, shown: boolean): void {
  const row = byId(id);
  if (row) row.hidden = !shown;
}

export function fieldText(id: string): string {
  const field = byId<HTMLInputElement | HTMLSelectElement>(id);
  return field ? field.value.trim() : "";
}

export function setField(id: string, value: unknown): void {
  const field = byId<HTMLInputElement>(id);
  if (field) field.value = typeof value === "string" ? value : "";
}
