// The callback server's pages and its answer text. The bridge page clears the token fragment from
// the address before it posts, so the tokens do not stay in the browser's history.
#include "auth/oauth.hpp"

namespace auth::oauth {
namespace {

// Builds the callback server's HTML pages and the raw HTTP/1.1 text that carries them. The result
// pages share one head: result_page fills in its title and appends a body for success, error or
// ended, while the bridge page is returned unchanged. The caller picks a page and hands it to
// http_response as the body. Nothing here keeps state between calls, and the templates are
// constants that are copied before a placeholder is replaced.
constexpr std::string_view ERROR_DETAIL = "{{ERROR_DETAIL}}";

// A browser never sends the fragment to the server, so this script reads it and posts the values
// to /exchange as a form. A missing value is sent as an empty string, so the server finds all four
// keys present and must test the token for emptiness. encodeURIComponent writes a space as %20 and
// a plus as %2B, which suits a form parser that leaves "+" alone. Any 2xx status shows success;
// another status or a network failure shows the retry text.
constexpr std::string_view BRIDGE_PAGE = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tessivane Login</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: #0f0f0f; color: #ffffff;
         font-family: system-ui, -apple-system, "Segoe UI", sans-serif; text-align: center; }
</style>
</head>
<body>
<main>
  <h1 id="heading">Completing login...</h1>
  <p id="message">Please wait while Tessivane desktop is authorized.</p>
</main>
<script>
(function () {
  var fragment = window.location.hash.replace(/^#/, "");
  var params = new URLSearchParams(fragment);
  function value(key) { return params.get(key) || ""; }
  var body = "access_token=" + encodeURIComponent(value("access_token")) +
             "&refresh_token=" + encodeURIComponent(value("refresh_token")) +
             "&state=" + encodeURIComponent(value("state")) +
             "&email=" + encodeURIComponent(value("email"));
  try {
    history.replaceState(null, "", window.location.pathname + window.location.search);
  } catch (e) {}
  function show(heading, message) {
    document.getElementById("heading").textContent = heading;
    document.getElementById("message").textContent = message;
  }
  function failed() { show("Login failed", "Please close this window and try again in the desktop app."); }
  fetch("/exchange", {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: body
  }).then(function (response) {
    if (response.ok) show("Login successful", "You can close this window and return to Tessivane.");
    else failed();
  }, failed);
})();
</script>
</body>
</html>
)PAGE";

// Ends just after the opening body tag, so each body joined to it has to close both body and html.
constexpr std::string_view RESULT_HEAD = R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{{TITLE}}</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; flex-direction: column; align-items: center; justify-content: center;
         background: #0f0f11; color: #ffffff; font-family: system-ui, -apple-system, "Segoe UI", sans-serif;
         text-align: center; }
  .mark { width: 64px; height: 64px; border-radius: 50%; display: flex; align-items: center;
          justify-content: center; font-size: 32px; color: #ffffff; }
  h1 { font-size: 24px; margin: 20px 0 8px; }
  p { color: #a1a1aa; margin: 4px 0; }
  .detail { color: #ef4444; font-size: 14px; margin-top: 16px; max-width: 80%; word-break: break-all; }
</style>
</head>
<body>
)PAGE";

constexpr std::string_view ERROR_BODY = R"PAGE(<div class="mark" style="background: #ef4444;">✕</div>
<h1>登录失败</h1>
<p>请关闭此页面，回到 Tessivane 桌面端重试。</p>
<p class="detail">{{ERROR_DETAIL}}</p>
</body>
</html>
)PAGE";

constexpr std::string_view SUCCESS_BODY = R"PAGE(<div class="mark" style="background: #22c55e;">✓</div>
<h1>登录成功</h1>
<p>请手动关闭本页面，回到 Tessivane 桌面端继续使用。</p>
<p>（浏览器安全策略限制，无法自动关闭外部打开的窗口）</p>
</body>
</html>
)PAGE";

// The sign-in this address belonged to is over (done, failed, timed out, cancelled or replaced by a
// newer one); the browser may still come back to it.
constexpr std::string_view ENDED_BODY = R"PAGE(<div class="mark" style="background: #71717a;">!</div>
<h1>此次登录已结束</h1>
<p>这个登录页面对应的登录已在 Tessivane 桌面端结束，请关闭此页面。</p>
<p>如需登录，请在 Tessivane 桌面端重新点击登录。</p>
</body>
</html>
)PAGE";

// Each input character is looked at once, so the ampersands it adds are not escaped again: "<b>"
// becomes "&lt;b&gt;". Bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string result_page(std::string_view title, std::string_view body) {
    std::string head(RESULT_HEAD);
    // 9 is the length of "{{TITLE}}" and must change with it. The title goes in unescaped, so pass
    // fixed text only.
    head.replace(head.find("{{TITLE}}"), 9, title);
    return head + std::string(body);
}

}  // namespace

std::string exchange_page() { return std::string(BRIDGE_PAGE); }

std::string error_page(std::string_view detail) {
    std::string page = result_page("登录失败 - Tessivane", ERROR_BODY);
    // The detail can come from the request, so it is escaped before it enters the markup. It is
    // inserted last and not scanned again, so placeholder text inside it stays plain text. If
    // ERROR_BODY lost the placeholder, find would return npos and replace would throw.
    page.replace(page.find(ERROR_DETAIL), ERROR_DETAIL.size(), html_escape(detail));
    return page;
}

std::string success_page() { return result_page("登录成功 - Tessivane", SUCCESS_BODY); }

std::string ended_page() { return result_page("登录已结束 - Tessivane", ENDED_BODY); }

std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body) {
    // Other statuses the server uses, such as 403 or 410, all read "Error"; clients go by the
    // number.
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Error";
    // Content-Length counts bytes, not characters: a "✓" adds 3. The type is copied in as given,
    // so it must hold no line break.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " +
                      std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace auth::oauth
