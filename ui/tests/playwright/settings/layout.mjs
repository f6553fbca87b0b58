// Browser tests of the panel's layout: at its smallest and at the narrowest side-by-side size, in
// every language, no element of any tab reaches out of its container and no text is cut.
import { check, equal, noScriptErrors, text } from "../harness.mjs";
import { SETTINGS, TABS } from "./fixtures.mjs";

// Every visible element of the active tab that reaches out of its parent's box, or a tab that
// scrolls sideways; rows shown only for some choices are all shown for the check.
function overflowingElements() {
  const tab = document.querySelector(".settings-tab-content.active");
  for (const el of tab.querySelectorAll("[hidden]")) el.hidden = false;
  const out = [];
  if (tab.scrollWidth > tab.clientWidth + 1) out.push(`${tab.id} scrolls sideways (${tab.scrollWidth} > ${tab.clientWidth})`);
  for (const el of tab.querySelectorAll("*")) {
    if (el.closest("svg") !== el && el.closest("svg")) continue;
    const parent = el.parentElement;
    const r = el.getBoundingClientRect();
    const p = parent.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.right > p.right + 1 || r.left < p.left - 1) {
      out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} "${(el.textContent || "").trim().slice(0, 30)}" ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(p.left)}..${Math.round(p.right)}`);
    }
  }
  return out;
}

// Texts cut inside their own box in the sidebar and the active tab: a select narrower than any of its options, a
// field narrower than its placeholder, an element whose own text runs past its edges or is clipped;
// and side-by-side rows of one card whose controls do not start and end at the same x.
function cutTexts() {
  const tab = document.querySelector(".settings-tab-content.active");
  const out = [];
  const ctx = document.createElement("canvas").getContext("2d");
  const room = (el) => {
    const cs = getComputedStyle(el);
    return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  };
  const textWidth = (el, t) => {
    const cs = getComputedStyle(el);
    ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    return ctx.measureText(t).width;
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}`;
  for (const el of [...document.querySelectorAll(".settings-sidebar *"), ...tab.querySelectorAll("*")]) {
    if (el.getClientRects().length === 0 || el.closest("svg")) continue;
    if (el.tagName === "SELECT") {
      for (const o of el.options) {
        const need = textWidth(el, o.text);
        if (need > room(el) + 1) out.push(`${name(el)} option "${o.text}" needs ${Math.ceil(need)} px, has ${room(el)}`);
      }
      continue;
    }
    if (el.placeholder && textWidth(el, el.placeholder) > room(el) + 1) {
      out.push(`${name(el)} placeholder "${el.placeholder}" needs ${Math.ceil(textWidth(el, el.placeholder))} px, has ${room(el)}`);
    }
    const box = el.getBoundingClientRect();
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width > 0 && (r.left < box.left - 1 || r.right > box.right + 1)) {
          out.push(`${name(el)} "${node.textContent.trim().slice(0, 40)}" runs to ${Math.round(r.left)}..${Math.round(r.right)} out of ${Math.round(box.left)}..${Math.round(box.right)}`);
        }
      }
    }
    const cs = getComputedStyle(el);
    if (cs.overflowX !== "visible" && el.scrollWidth > el.clientWidth + 1 && el.textContent.trim()) {
      out.push(`${name(el)} "${el.textContent.trim().slice(0, 40)}" is clipped (${el.scrollWidth} > ${el.clientWidth})`);
    }
  }
  for (const card of tab.querySelectorAll(".settings-card")) {
    const edges = [...card.querySelectorAll(".form-row.inline")]
      .filter((row) => row.getClientRects().length > 0 && row.closest(".settings-card") === card)
      .map((row) => row.lastElementChild.getBoundingClientRect())
      .map((r) => `${Math.round(r.left)}..${Math.round(r.right)}`);
    if (new Set(edges).size > 1) out.push(`controls of ${card.id || card.className} do not line up: ${edges.join(", ")}`);
  }
  return out;
}

async function nothingCutOrOverflowing(page) {
  const found = [];
  const cut = [];
  for (const tab of TABS) {
    await page.click(`.settings-tab-btn[data-tab="${tab}"]`);
    await page.waitForTimeout(260);
    for (const line of await page.evaluate(overflowingElements)) found.push(`${tab}: ${line}`);
    for (const line of await page.evaluate(cutTexts)) cut.push(`${tab}: ${line}`);
  }
  equal(found, [], "elements wider than their container");
  equal(cut, [], "texts cut or controls out of line");
  await noScriptErrors(page);
}

export const SCENARIOS = {};
export const OPTIONS = {};

for (const language of ["zh-CN", "en", "ja", "ko"]) {
  SCENARIOS[`at 640x540 no element of any tab is wider than its container and no text is cut (${language})`] = nothingCutOrOverflowing;
}
// The narrowest window that puts labels and controls side by side, in the language of the longest choices.
SCENARIOS["at 900x640 side-by-side rows line up and cut no text (ja)"] = nothingCutOrOverflowing;

for (const language of ["zh-CN", "en", "ja", "ko"]) {
  OPTIONS[`at 640x540 no element of any tab is wider than its container and no text is cut (${language})`] = {
    size: [640, 540],
    answers: { get_settings: { ...SETTINGS, language } },
  };
}
OPTIONS["at 900x640 side-by-side rows line up and cut no text (ja)"] = {
  size: [900, 640],
  answers: { get_settings: { ...SETTINGS, language: "ja" } },
};
