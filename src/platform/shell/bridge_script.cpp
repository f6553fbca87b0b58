// Bridge script text. invoke posts {cmd, args} through the "tessivane" handler with reply and
// unwraps the {"ok", "value" | "error"} envelope; a failure rejects with the plain error text.
// listen registers the event with the shell; holdFirstShow/viewReady say when the page has its look;
// composited and paintedRegion serve pages whose window is transparent.
#include "platform/shell/bridge_script.hpp"

namespace shell {
namespace {

// Builds the script text through which the shell reaches a page: one script at document start,
// then a short call for each event or compositing change. bridge_script fills two placeholders in
// a fixed JavaScript text that creates a frozen object on the page. The other two builders call
// that object's underscore methods, and do nothing in a page that lacks it. Labels, event names
// and payloads are inserted as JSON through this function, so quotes or line breaks in them cannot
// end a literal early.
std::string js_json(const nlohmann::json& v) {
    // ASCII-only output keeps U+2028/U+2029 and invalid UTF-8 from breaking the script.
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The first line keeps an existing bridge when the script runs again in the same document.
// Listeners of one name share a group with a single registration: two listen calls for "tick" send
// one plugin:event|listen, and the unlisten goes out when the second leaves. An unlisten compares
// its group with the map's, so a late call cannot drop a newer registration. _dispatch walks a
// copy of the entries, so a listener may remove itself while it runs. reportPaint nests two
// animation frames because a frame's callback runs before that frame is painted.
constexpr std::string_view BRIDGE = R"JS((() => {
  if (window.__TESSIVANE__) return;
  const handler = window.webkit.messageHandlers.tessivane;
  const listeners = new Map();
  const bridge = {
    label: __LABEL__,
    invoke(cmd, args) {
      let message;
      try {
        message = { cmd: String(cmd), args: args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args)) };
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      return handler.postMessage(message).then((env) => {
        if (env && env.ok === true) return env.value;
        throw env && typeof env.error === "string" ? env.error : "invalid reply";
      });
    },
    // The shell sends an event only to pages that told it they listen to it: the first listener
    // of a name registers it there, the last one to go removes it. The promise resolves once the
    // shell knows.
    listen(event, fn) {
      if (typeof fn !== "function") return Promise.reject("listener is not a function");
      const name = String(event);
      let group = listeners.get(name);
      if (!group) {
        group = { entries: new Set(), ready: bridge.invoke("plugin:event|listen", { event: name }) };
        listeners.set(name, group);
      }
      const entry = { fn };
      group.entries.add(entry);
      const unlisten = () => {
        if (!group.entries.delete(entry) || group.entries.size > 0 || listeners.get(name) !== group) return;
        listeners.delete(name);
        bridge.invoke("plugin:event|unlisten", { event: name }).catch(() => {});
      };
      return group.ready.then(() => unlisten, (e) => { unlisten(); throw e; });
    },
    _dispatch(event, payload) {
      const group = listeners.get(event);
      if (!group) return;
      for (const entry of Array.from(group.entries)) {
        try { entry.fn({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  // Lets the style sheet hide other views before the first paint: a transparent window keeps
  // whatever it painted first where later content is clear.
  if (document.documentElement) document.documentElement.setAttribute("data-window", bridge.label);
  // The shell shows a window only once its page has painted while visible (two frames after its
  // resources loaded): never as an empty box. A page whose first paint is not yet its look calls
  // holdFirstShow() before it has loaded, and viewReady() once its view is set up.
  const painted = window.webkit.messageHandlers.tessivanePainted;
  let held = false;
  let ready = false;
  const reportPaint = () => {
    if (!painted || !ready || document.visibilityState !== "visible") return;
    requestAnimationFrame(() => requestAnimationFrame(() => painted.postMessage(null)));
  };
  bridge.holdFirstShow = () => { held = true; };
  bridge.viewReady = () => {
    ready = true;
    reportPaint();
  };
  document.addEventListener("visibilitychange", reportPaint);
  window.addEventListener("load", () => {
    if (!held) bridge.viewReady();
  });
  // Whether the screen composites windows; the shell keeps it current (_setComposited), and the
  // document element carries it as data-composited for the style sheet. Without a compositor a
  // transparent window is not see-through: a page that knows what it paints reports it with
  // paintedRegion([{x, y, width, height, radius}, ...]) (CSS pixels), and the shell cuts the
  // window to those rounded rectangles; a page that never reports keeps its whole window.
  let composited = __COMPOSITED__;
  const markComposited = () => {
    if (document.documentElement) document.documentElement.setAttribute("data-composited", String(composited));
  };
  markComposited();
  const shape = window.webkit.messageHandlers.tessivaneShape;
  Object.defineProperty(bridge, "composited", { get: () => composited, enumerable: true });
  bridge._setComposited = (flag) => {
    if (composited === !!flag) return;
    composited = !!flag;
    markComposited();
    window.dispatchEvent(new Event("compositingchange"));
  };
  bridge.paintedRegion = (rects) => {
    if (shape) shape.postMessage(JSON.parse(JSON.stringify(rects)));
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__TESSIVANE__", { value: bridge, writable: false, configurable: false });
})();)JS";

}  // namespace

std::string bridge_script(std::string_view label, bool composited) {
    std::string s(BRIDGE);
    // The numbers are the placeholders' lengths and must change with them. js_json adds the
    // quotes, so the label main becomes "main" in the script. A placeholder missing from the text
    // would make find return npos and replace throw.
    s.replace(s.find("__LABEL__"), 9, js_json(std::string(label)));
    s.replace(s.find("__COMPOSITED__"), 14, composited ? "true" : "false");
    return s;
}

// May be sent repeatedly: the page ignores a value it already has, and fires compositingchange
// only on a real change.
std::string composited_script(bool composited) {
    return std::string("window.__TESSIVANE__&&window.__TESSIVANE__._setComposited(") + (composited ? "true" : "false") +
           ")";
}

// JSON is inserted as a JavaScript expression, so the page parses nothing itself. Event "tick"
// with payload {"n":1} ends in _dispatch("tick",{"n":1}).
std::string event_script(std::string_view event, const nlohmann::json& payload) {
    return "window.__TESSIVANE__&&window.__TESSIVANE__._dispatch(" + js_json(std::string(event)) + "," +
           js_json(payload) + ")";
}

}  // namespace shell
